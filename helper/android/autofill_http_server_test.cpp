/*
 * Drives the loopback HTTP server over real sockets and checks its size limits, its deadlines, how
 * it keeps, replaces and closes connections, and how it stops. The fixture starts a server on a
 * free port with a handler that echoes the method, the body length and the Host header, so a test
 * can judge from the reply what the server parsed. A counter in the handler separates requests
 * that reached it from those the server answered or dropped by itself.
 */
#include "helper/android/autofill_http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "helper/android/http_test_client.h"
#include "helper/base/process.h"
#include "tests/support/service_harness.h"

namespace qiro {
namespace {

using testing::httpRequestText;
using testing::httpTestConnection;

// A handler that reads the body when the target asks for it and answers with what it saw.
class serverTest : public ::testing::Test {
 protected:
  void start(autofillHttpServerOptions options = {}) {
    auto started = autofillHttpServer::start(options, [this](const autofillHttpRequest& request) {
      ++handled;
      autofillHttpResponse response;
      response.headers = {{"Content-Type", "text/plain"}};
      // Answers without calling readBody, which leaves any body unread and makes the server close
      // the connection.
      if (request.target == "/refuse") {
        response.status = 403;
        response.body = "refused";
        return response;
      }
      std::string body;
      if (!request.readBody(body)) {
        response.status = 400;
        response.body = "no body";
        return response;
      }
      response.body = std::string(request.method) + " " + std::to_string(body.size()) + " " + std::string(request.host);
      return response;
    });
    ASSERT_TRUE(started) << started.error().message();
    server = std::move(*started);
    host = "127.0.0.1:" + std::to_string(server->port());
  }

  // Atomic because the handler runs on connection threads while the test reads it. Declared before
  // server, so it is destroyed after the server has joined those threads.
  std::atomic<int> handled{0};
  std::unique_ptr<autofillHttpServer> server;
  std::string host;
};

TEST_F(serverTest, BodiesUpToTheCapAreReadAndLargerOnesRefused) {
  start();
  struct bodyCase {
    std::string name;
    std::string request;
    int status;
  };
  // The first chunk is 0x4000 = 16384 bytes, exactly the default cap, and the second adds one
  // more. With no Content-Length to check up front, the refusal has to come from the parser's
  // limit while the body is being read.
  const std::string chunkedOver = "POST /echo HTTP/1.1\r\nHost: " + host +
                                  "\r\nTransfer-Encoding: chunked\r\n\r\n4000\r\n" + std::string(0x4000, 'a') +
                                  "\r\n1\r\nb\r\n0\r\n\r\n";
  // The two cases with a Content-Length over 16384 are refused on that number alone, so the
  // mebibyte one gets its answer although no body byte ever arrives.
  const std::vector<bodyCase> cases = {
      {"exactly the cap", httpRequestText("POST", "/echo", host, "", std::string(16384, 'x')), 200},
      {"one byte over", httpRequestText("POST", "/echo", host, "", std::string(16385, 'x')), 400},
      {"declared as a mebibyte, never sent", "POST /echo HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 1048576\r\n\r\n", 400},
      {"chunked past the cap", chunkedOver, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httpTestConnection client(server->port());
    ASSERT_TRUE(client.send(c.request));
    auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status) << reply->body;
    if (c.status == 200) {
      EXPECT_EQ(reply->body, "POST 16384 " + host);
    }
  }
}

TEST_F(serverTest, OversizeHeaderIsRefusedAndTheConnectionClosed) {
  start();
  httpTestConnection client(server->port());
  // The filler alone exceeds the default header limit of 4096 bytes.
  ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: " + host + "\r\nX-Filler: " + std::string(5000, 'f') +
                          "\r\nContent-Length: 0\r\n\r\n"));
  auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 431);
  EXPECT_TRUE(client.closedByServer());
  // The 431 is written before a request is ever handed to the handler.
  EXPECT_EQ(handled, 0);
}

TEST_F(serverTest, KeepsConnectionsAliveButClosesOneWhoseBodyWasLeftUnread) {
  start();
  httpTestConnection client(server->port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.send(httpRequestText("POST", "/echo", host, "", "abc")));
    auto reply = client.read();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->body, "POST 3 " + host);
  }
  // Refused on its header with a body still on the way: the rest must not be read as a request.
  ASSERT_TRUE(client.send(httpRequestText("POST", "/refuse", host, "", "GET /echo HTTP/1.1\r\n\r\n")));
  auto refused = client.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->headers["connection"], "close");
  EXPECT_TRUE(client.closedByServer());
  // Three echoes and one refusal; had the refused body been parsed as a request of its own, the
  // count would be 5.
  EXPECT_EQ(handled, 4);
}

TEST_F(serverTest, SlowAndSilentClientsAreCutAtTheirDeadlines) {
  autofillHttpServerOptions options;
  options.readHeaderTimeout = std::chrono::milliseconds(500);
  options.readTimeout = std::chrono::milliseconds(1000);
  options.idleTimeout = std::chrono::milliseconds(500);
  start(options);

  httpTestConnection silent(server->port());
  ASSERT_TRUE(silent.connected());

  // A header sent one byte at a time never completes: the server hangs up while bytes still come.
  httpTestConnection trickle(server->port());
  // There is no blank line to end the header, and at 50 ms a byte the 200 filler bytes alone would
  // take 10 seconds. The 500 ms deadline is fixed when the header starts, so arriving bytes do not
  // extend it.
  const std::string header = "POST /echo HTTP/1.1\r\nHost: " + host + "\r\nX-Slow: " + std::string(200, 's');
  bool cut = false;
  for (char c : header) {
    if (!trickle.send(std::string(1, c))) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(cut);
  EXPECT_TRUE(trickle.closedByServer());
  // A connection's first request has no idle phase: the header deadline runs from the start, even
  // if nothing is sent.
  EXPECT_TRUE(silent.closedByServer());

  // A kept connection that goes quiet after its answer is closed too.
  httpTestConnection idle(server->port());
  ASSERT_TRUE(idle.send(httpRequestText("POST", "/echo", host, "", "")));
  ASSERT_TRUE(idle.read());
  EXPECT_TRUE(idle.closedByServer());
  // Polled because a connection's thread closes its socket before it marks itself finished, so the
  // client can see the close first.
  EXPECT_TRUE(testing::eventually([&] { return server->connections() == 0; }));
  EXPECT_EQ(handled, 1);
}

TEST_F(serverTest, AFloodOfIdleConnectionsKeepsThreadsBoundedAndServiceGoingOn) {
  autofillHttpServerOptions options;
  options.maxConnections = 4;
  start(options);
  // Taken after start so that the accept thread is already part of the baseline.
  const size_t threadsBefore = testing::processThreadCount();

  std::vector<std::unique_ptr<httpTestConnection>> flood;
  for (int i = 0; i < 200; ++i) {
    flood.push_back(std::make_unique<httpTestConnection>(server->port()));
    ASSERT_TRUE(flood.back()->connected()) << i;
  }
  // The listener has taken every connection in: each replaced an older idle one or was closed.
  for (int round = 0; round < 3; ++round) {
    httpTestConnection client(server->port());
    ASSERT_TRUE(client.send(httpRequestText("POST", "/echo", host, "", "ok")));
    auto reply = client.read();
    ASSERT_TRUE(reply) << round;
    EXPECT_EQ(reply->body, "POST 2 " + host);
    // Up to 4 connections are served while up to 8 more are still closing to make room, so at most
    // 12 threads run at once.
    EXPECT_LE(server->connections(), options.maxConnections + 8);
    EXPECT_LE(testing::processThreadCount(), threadsBefore + options.maxConnections + 8);
  }
  flood.clear();
  EXPECT_TRUE(testing::eventually([&] { return server->connections() == 0; }));
}

TEST_F(serverTest, StopClosesTheListenerAndEveryOpenConnectionAtOnce) {
  start();
  const uint16_t port = server->port();
  httpTestConnection open(port);
  httpTestConnection kept(port);
  ASSERT_TRUE(kept.send(httpRequestText("POST", "/echo", host, "", "")));
  ASSERT_TRUE(kept.read());
  // A connect can succeed in the listen backlog before the server has admitted the connection, and
  // stop() aborts only admitted ones.
  ASSERT_TRUE(testing::eventually([&] { return server->connections() == 2; }));

  server->stop();
  // One second is shorter than the default header deadline (2 s) and idle deadline (5 s), so a
  // close within it comes from stop() and not from a time-out. The first client is waiting for a
  // header, the second is between requests.
  EXPECT_TRUE(open.closedByServer(std::chrono::seconds(1)));
  EXPECT_TRUE(kept.closedByServer(std::chrono::seconds(1)));
  httpTestConnection late(port);
  EXPECT_FALSE(late.connected());
  server->join();
  // join() empties the connection list after stop(), so no polling is needed here.
  EXPECT_EQ(server->connections(), 0U);
}

// curl, a client written elsewhere: it waits for "100 Continue" before a large body and reuses
// the connection for a second address.
TEST_F(serverTest, AnsweredOverKeptConnectionsWithCurl) {
  if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "/usr/bin/curl is not installed";
  start();
  testing::tempDirectory dir;
  const std::string bodyPath = dir.path() + "/body";
  testing::writeTextFile(bodyPath, std::string(16000, 'b'));
  const std::string url = "http://" + host + "/echo";
  // The 16000-byte body stays under the 16384 cap, and --next starts a second transfer in the same
  // process, which lets curl reuse the connection.
  processSpec curl{.path = "/usr/bin/curl",
                   .args = {"-sS", "-v", "-H", "Expect: 100-continue", "--data-binary", "@" + bodyPath, url,
                            "--next", "-sS", "-v", "--data-binary", "hi", url}};
  auto run = runProcess(context::background().withTimeout(std::chrono::seconds(30)), curl);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_TRUE(run->status.success()) << run->stderrData;
  EXPECT_EQ(run->stdoutData, "POST 16000 " + host + "POST 2 " + host);
  // The server sends this interim answer from readBody, so it appears only because the handler
  // asked for the body.
  EXPECT_NE(run->stderrData.find("100 Continue"), std::string::npos) << run->stderrData;
  // This is curl's own verbose wording, so the check depends on the text the installed curl
  // prints.
  EXPECT_NE(run->stderrData.find("Re-using existing connection"), std::string::npos) << run->stderrData;
}

TEST(autofillHttpServer, ATakenPortIsAnError) {
  // The first server must stay alive through the second start, since its listener is what holds
  // the port.
  auto first = autofillHttpServer::start({}, [](const autofillHttpRequest&) { return autofillHttpResponse{}; });
  ASSERT_TRUE(first);
  autofillHttpServerOptions same;
  same.port = (*first)->port();
  auto second = autofillHttpServer::start(same, [](const autofillHttpRequest&) { return autofillHttpResponse{}; });
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("127.0.0.1:" + std::to_string(same.port)), std::string::npos);
}

}  // namespace
}  // namespace qiro
