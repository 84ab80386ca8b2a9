// Headers are found by their lower-case name; a missing one is empty.
#include <gtest/gtest.h>

#include "base/http_reply.h"

namespace korvane {
namespace {

TEST(HttpReply, HeaderByLowerCaseName) {
  HttpReply reply;
  reply.headers = {{"location", "/v2/x/blobs/uploads/1"}, {"docker-content-digest", ""}};
  EXPECT_EQ(reply.Header("location"), "/v2/x/blobs/uploads/1");
  EXPECT_EQ(reply.Header("Location"), "");
  EXPECT_EQ(reply.Header("www-authenticate"), "");
  EXPECT_EQ(reply.status, 0);
}

}  // namespace
}  // namespace korvane
