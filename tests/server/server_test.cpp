// The HTTP server in-process, with handlers written for the test.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "server/server.h"
#include "support/test_support.h"

using namespace std::chrono_literals;

namespace {

class ServerFixture : public ::testing::Test {
 protected:
  void start(http::Handler handler) {
    auto opened = Server::open(std::move(handler));
    ASSERT_TRUE(opened) << opened.error();
    server = std::move(*opened);
    serving = std::thread([this] { server->serve(); });
  }
  void TearDown() override {
    if (server) server->stop();
    if (serving.joinable()) serving.join();
  }
  // What handlers share with the test body; members, so that they outlive
  // the handler threads, which stop only in TearDown.
  std::mutex lock;
  std::condition_variable changed;
  bool running = false;
  std::optional<std::chrono::steady_clock::time_point> stoppedAt;
  std::unique_ptr<Server> server;
  std::thread serving;
};

TEST_F(ServerFixture, HandlerSeesClientDisconnectWithin100ms) {
  start([&](http::Request& req, http::Response& res) {
    char body[16];
    while (req.readBody(body).value() > 0) {
    }
    {
      std::lock_guard guard(lock);
      running = true;
    }
    changed.notify_all();
    std::stop_callback onStop(req.stopToken(), [&] {
      std::lock_guard guard(lock);
      stoppedAt = std::chrono::steady_clock::now();
      changed.notify_all();
    });
    std::unique_lock wait(lock);
    changed.wait_for(wait, 10s, [&] { return stoppedAt.has_value(); });
    wait.unlock();
    http::send(res, 200, "late");
  });

  support::Connection client(server->port());
  client.send("POST /job HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  {
    std::unique_lock wait(lock);
    ASSERT_TRUE(changed.wait_for(wait, 5s, [&] { return running; }));
  }
  auto closedAt = std::chrono::steady_clock::now();
  client.close();
  std::unique_lock wait(lock);
  ASSERT_TRUE(changed.wait_for(wait, 5s, [&] { return stoppedAt.has_value(); }));
  EXPECT_LT(*stoppedAt - closedAt, 100ms);
}

TEST_F(ServerFixture, SignalIsRaisedWhenTheHandlerReturnsAndNotBefore) {
  std::vector<std::stop_token> seen;
  bool raisedDuring = false;
  start([&](http::Request& req, http::Response& res) {
    {
      std::lock_guard guard(lock);
      seen.push_back(req.stopToken());
      raisedDuring = raisedDuring || req.stopToken().stop_requested();
    }
    http::send(res, 200, "ok");
  });
  // A pipelined second request in the same packet is no disconnect.
  support::Connection client(server->port());
  client.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.receive().body, "ok");
  EXPECT_EQ(client.receive().body, "ok");
  // The signal goes up just after the answer is written.
  EXPECT_TRUE(support::eventually([&] {
    std::lock_guard guard(lock);
    return seen.size() == 2 && seen[0].stop_requested() && seen[1].stop_requested();
  }));
  std::lock_guard guard(lock);
  EXPECT_FALSE(raisedDuring);
}

TEST_F(ServerFixture, UnreadBodyIsDroppedUpToTheBoundThenTheConnectionCloses) {
  start([](http::Request&, http::Response& res) { http::send(res, 200, "ok"); });
  support::Connection small(server->port());
  std::string body(1000, 'x');
  small.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + body +
             "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto first = small.receive();
  EXPECT_FALSE(first.closed);
  EXPECT_EQ(small.receive().body, "ok");

  support::Connection large(server->port());
  std::string big(maxDiscardedBody + 1, 'x');
  large.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) +
             "\r\n\r\n");
  auto answer = large.receive();
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.closed);
}

TEST_F(ServerFixture, HeadGetsTheLengthWithoutTheBody) {
  start([](http::Request&, http::Response& res) { http::send(res, 200, "twelve bytes"); });
  support::Connection client(server->port());
  client.send(
      "HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string all = client.receiveAll();
  EXPECT_NE(all.find("Content-Length: 12\r\n\r\nHTTP/1.1 200"), std::string::npos) << all;
  EXPECT_TRUE(all.ends_with("\r\n\r\ntwelve bytes")) << all;
}

TEST_F(ServerFixture, Http10ClosesUnlessAskedToKeepAlive) {
  start([](http::Request&, http::Response& res) { http::send(res, 200, "ok"); });
  {
    support::Connection client(server->port());
    client.send("GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(client.receive().closed);
  }
  support::Connection client(server->port());
  client.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET / HTTP/1.0\r\n\r\n");
  EXPECT_FALSE(client.receive().closed);
  EXPECT_TRUE(client.receive().closed);
}

TEST_F(ServerFixture, MalformedRequestGets400) {
  start([](http::Request&, http::Response& res) { http::send(res, 200, "ok"); });
  support::Connection client(server->port());
  client.send("GARBAGE\r\n\r\n");
  EXPECT_NE(client.receiveAll().find("400 Bad Request"), std::string::npos);
}

}  // namespace
