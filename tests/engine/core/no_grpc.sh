#!/bin/sh
# Fails when a program given loads gRPC, protobuf or abseil at start.
for program in "$@"; do
  libraries=$(ldd "$program") || { echo "ldd $program failed"; exit 1; }
  if echo "$libraries" | grep -E 'grpc|protobuf|absl_'; then
    echo "$program loads the libraries above"
    exit 1
  fi
done
