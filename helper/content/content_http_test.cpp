// The download client against a real HTTP server on 127.0.0.1 that goes quiet.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "helper/content/content_http.h"
#include "tests/support/content_server.h"
#include "tests/support/service_harness.h"

namespace qiro {
namespace {

// A server that accepted the request and never answers. Without the stall limit the transfer
// would only end at the overall limit (20 s here, 45 minutes in the service). A server that goes
// quiet mid-file is left the same way, only later: curl judges the speed over its last seconds,
// which still hold the bytes that came before.
TEST(contentHTTPClientTest, ATransferThatReceivesNothingEndsAtTheStallLimit) {
  testing::tempDirectory served("qiro-http-served");
  testing::writeTextFile(served.path() + "/pack.bin", std::string(200'000, 'p'));
  testing::contentServer server(served.path());
  const contentHTTPClient client(std::chrono::seconds(20), {}, std::chrono::seconds(1));
  size_t received = 0;
  auto got = client.get(server.url("silent") + "pack.bin", [&](long, std::string_view piece) -> result<void> {
    received += piece.size();
    return {};
  });
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(errorKind::deadlineExceeded)) << got.error().message();
  EXPECT_NE(got.error().message().find("too slow"), std::string::npos) << got.error().message();
  EXPECT_EQ(received, 0u);
}

}  // namespace
}  // namespace qiro
