/*
 * Translates error kinds to names and back by scanning one shared table, so the two directions
 * cannot disagree.
 */
#include "base/base.h"

namespace korvane {

namespace {

struct KindNamed {
  ErrorKind kind;
  std::string_view name;
};

// kUnknown has no row: its name comes out empty, and an empty name, matching no row, comes back as
// kUnknown.
constexpr KindNamed kKindNames[] = {
    {ErrorKind::kNotFound, "NOT_FOUND"},
    {ErrorKind::kInvalidArgument, "INVALID_ARGUMENT"},
    {ErrorKind::kUnavailable, "UNAVAILABLE"},
    {ErrorKind::kPermissionDenied, "PERMISSION_DENIED"},
    {ErrorKind::kCancelled, "CANCELLED"},
    {ErrorKind::kInternal, "INTERNAL"},
};

}  // namespace

std::string_view KindName(ErrorKind kind) {
  for (const auto& k : kKindNames) {
    if (k.kind == kind) return k.name;
  }
  return {};
}

ErrorKind KindFromName(std::string_view name) {
  for (const auto& k : kKindNames) {
    if (k.name == name) return k.kind;
  }
  return ErrorKind::kUnknown;
}

}  // namespace korvane
