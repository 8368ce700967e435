// The HTTP server in-process, with handlers written for the test.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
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
  std::string answer = client.receiveAll();
  EXPECT_NE(answer.find("400 Bad Request"), std::string::npos);
  EXPECT_NE(answer.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
}

// Entries in a /proc folder of this process: its threads or its descriptors.
std::size_t countEntries(const char* dir) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++count;
  return count;
}

TEST_F(ServerFixture, PeerIsWatchedOnlyForHandlersThatAskForTheSignal) {
  if (!std::filesystem::exists("/proc/self/task")) GTEST_SKIP() << "no /proc here";
  std::size_t threadsBefore = 0, fdsBefore = 0, threadsAsked = 0, fdsAsked = 0;
  start([&](http::Request& req, http::Response& res) {
    std::lock_guard guard(lock);
    threadsBefore = countEntries("/proc/self/task");
    fdsBefore = countEntries("/proc/self/fd");
    (void)req.stopToken();
    threadsAsked = countEntries("/proc/self/task");
    fdsAsked = countEntries("/proc/self/fd");
    http::send(res, 200, "ok");
  });
  support::Connection client(server->port());
  client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.receive().body, "ok");
  std::lock_guard guard(lock);
  // The directory listing holds a descriptor of its own while it counts.
  EXPECT_EQ(threadsAsked, threadsBefore + 1);
  EXPECT_EQ(fdsAsked, fdsBefore + 1);
}

// The handler's own clean-up (a job's folder, the board) runs as it returns;
// a client that has the whole answer must find it done, so the answer's last
// bytes wait for it, whatever the answer's size and pieces.
struct HeldAnswer {
  std::string name;
  std::size_t bodyBytes;
  std::size_t pieces;
};

TEST_F(ServerFixture, AnswerIsCompleteOnlyOnceTheHandlerHasReturned) {
  std::atomic<bool> returned{false};
  struct MarkReturned {
    std::atomic<bool>& flag;
    ~MarkReturned() {
      // Widens the window in which an answer sent too early would be seen.
      std::this_thread::sleep_for(50ms);
      flag = true;
    }
  };
  std::atomic<std::size_t> bodyBytes{0}, pieces{1};
  start([&](http::Request&, http::Response& res) {
    MarkReturned mark{returned};
    std::string body(bodyBytes, 'b');
    if (!res.writeHead(200, body.size())) return;
    std::size_t piece = std::max<std::size_t>(1, (body.size() + pieces - 1) / pieces);
    for (std::size_t at = 0; at < body.size(); at += piece)
      (void)res.write(std::string_view(body).substr(at, piece));
  });
  const HeldAnswer cases[] = {
      {"small", 100, 1},     {"small pieces", 1000, 10},
      {"large", 3 << 20, 1}, {"large pieces", 3 << 20, 12},
      {"empty", 0, 1},
  };
  support::Connection client(server->port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    returned = false;
    bodyBytes = c.bodyBytes;
    pieces = c.pieces;
    client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto answer = client.receive();
    EXPECT_TRUE(returned);
    EXPECT_EQ(answer.body, std::string(c.bodyBytes, 'b'));
    EXPECT_FALSE(answer.closed);
  }
}

TEST_F(ServerFixture, ConnectionsPastTheCapAreClosedAtOnce) {
  start([](http::Request&, http::Response& res) { http::send(res, 200, "ok"); });
  std::vector<std::unique_ptr<support::Connection>> open;
  for (std::size_t i = 0; i < maxConnections; ++i) {
    open.push_back(std::make_unique<support::Connection>(server->port()));
    open.back()->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(open.back()->receive().body, "ok");
  }
  support::Connection extra(server->port());
  extra.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(extra.receiveAll(), "");
  // Those already open are served as before.
  open.front()->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(open.front()->receive().body, "ok");
  // Once one closes, a new connection gets its place.
  open.pop_back();
  EXPECT_TRUE(support::eventually([&] {
    support::Connection next(server->port());
    next.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    return next.receiveAll().ends_with("ok");
  }));
}

TEST_F(ServerFixture, HeaderBlockIsBounded) {
  start([](http::Request&, http::Response& res) { http::send(res, 200, "ok"); });
  auto requestWithHeaders = [](std::size_t bytes) {
    std::string head = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    std::string filler = "X-Filler: ";
    std::string end = "\r\n\r\n";
    return head + filler + std::string(bytes - head.size() - filler.size() - end.size(), 'f') + end;
  };
  {
    support::Connection client(server->port());
    client.send(requestWithHeaders(maxHeaderBytes));
    EXPECT_TRUE(client.receiveAll().ends_with("\r\n\r\nok"));
  }
  support::Connection client(server->port());
  client.send(requestWithHeaders(maxHeaderBytes + 1024));
  auto all = client.receiveAll();
  EXPECT_TRUE(all.starts_with("HTTP/1.1 431 Request Header Fields Too Large")) << all.substr(0, 80);
}

}  // namespace
