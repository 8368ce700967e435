// The HTTP server in-process, with handlers written for the test.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "server/routes.h"
#include "server/server.h"
#include "status/board.h"
#include "support/children.h"
#include "support/handler_fakes.h"
#include "support/http_client.h"
#include "support/scratch.h"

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
  // Lets go of handlers that wait for `released`; TearDown does so before
  // stopping the server, however the test ended.
  void release() {
    {
      std::lock_guard guard(lock);
      released = true;
    }
    changed.notify_all();
  }
  void TearDown() override {
    release();
    if (server) server->stop();
    if (serving.joinable()) serving.join();
  }
  // What handlers share with the test body; members, so that they outlive
  // the handler threads, which stop only in TearDown.
  std::mutex lock;
  std::condition_variable changed;
  bool running = false;
  bool released = false;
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

TEST_F(ServerFixture, PeerIsWatchedOnlyForHandlersThatAskForTheSignal) {
  if (!support::threadsAndDescriptors())
    GTEST_SKIP() << "this process's threads and descriptors are counted through Linux's /proc";
  std::optional<std::pair<std::size_t, std::size_t>> before, asked;
  start([&](http::Request& req, http::Response& res) {
    std::lock_guard guard(lock);
    before = support::threadsAndDescriptors();
    (void)req.stopToken();
    asked = support::threadsAndDescriptors();
    http::send(res, 200, "ok");
  });
  support::Connection client(server->port());
  client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.receive().body, "ok");
  std::lock_guard guard(lock);
  ASSERT_TRUE(before && asked);
  // One thread and one descriptor more, to watch the peer.
  EXPECT_EQ(asked->first, before->first + 1);
  EXPECT_EQ(asked->second, before->second + 1);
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

// Sends what it can; the server may have closed the connection meanwhile.
void trySend(support::Connection& connection, std::string_view bytes) {
  try {
    connection.send(bytes);
  } catch (const std::exception&) {
  }
}

// At the cap, connections that have not sent a whole request (silent ones,
// ones dripping their headers, ones idle between requests) make way for a
// newcomer, the longest waiting first. A request being answered and an
// upload that is still sending its body are left alone.
TEST_F(ServerFixture, AtTheCapWaitingConnectionsMakeWayAndWorkIsLeftAlone) {
  start([&](http::Request& req, http::Response& res) {
    std::string body;
    char chunk[256];
    for (;;) {
      auto got = req.readBody(chunk);
      if (!got) return;
      if (*got == 0) break;
      body.append(chunk, *got);
    }
    if (req.path == "/job") {
      std::unique_lock wait(lock);
      running = true;
      changed.notify_all();
      changed.wait_for(wait, 30s, [&] { return released; });
    }
    http::send(res, 200, req.path == "/" ? "ok" : req.path + " " + body);
  });
  const std::string hostLine = "Host: x\r\n";
  support::Connection job(server->port());
  job.send("POST /job HTTP/1.1\r\n" + hostLine + "Content-Length: 3\r\n\r\nabc");
  {
    std::unique_lock wait(lock);
    ASSERT_TRUE(changed.wait_for(wait, 10s, [&] { return running; }));
  }
  // An upload that sends its body a byte at a time while the others wait.
  const std::string uploadBody = "0123456789";
  support::Connection upload(server->port());
  upload.send("POST /upload HTTP/1.1\r\n" + hostLine +
              "Content-Length: " + std::to_string(uploadBody.size()) + "\r\n\r\n");
  std::size_t uploadSent = 0;

  // 200 connections that drip their headers and 128 that say nothing:
  // together far more than the cap.
  std::vector<std::unique_ptr<support::Connection>> dripping, silent;
  for (int i = 0; i < 200; ++i) {
    dripping.push_back(std::make_unique<support::Connection>(server->port()));
    trySend(*dripping.back(), "GET / HTTP/1.1\r\n");
  }
  for (int i = 0; i < 128; ++i)
    silent.push_back(std::make_unique<support::Connection>(server->port()));
  for (int round = 0; round < 5; ++round) {
    for (auto& connection : dripping) trySend(*connection, "X-Drip: 1\r\n");
    trySend(upload, uploadBody.substr(uploadSent++, 1));
    std::this_thread::sleep_for(20ms);
  }

  // A fresh client is answered, on a connection of its own.
  support::Connection fresh(server->port());
  fresh.send("GET / HTTP/1.1\r\n" + hostLine + "\r\n");
  ASSERT_TRUE(fresh.answersWithin(10s)) << "the newcomer waits";
  auto answer = fresh.receive();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "ok");

  // The upload and the job go on as if nothing had happened.
  upload.send(uploadBody.substr(uploadSent));
  EXPECT_EQ(upload.receive().body, "/upload " + uploadBody);
  release();
  EXPECT_EQ(job.receive().body, "/job abc");
}

TEST_F(ServerFixture, AtTheCapBusyConnectionsAreNeverTaken) {
  // Every slot answers a request that has not ended: a newcomer then gets
  // no place, and those at work finish undisturbed.
  std::size_t inside = 0;
  start([&](http::Request&, http::Response& res) {
    std::unique_lock wait(lock);
    ++inside;
    changed.notify_all();
    changed.wait_for(wait, 30s, [&] { return released; });
    wait.unlock();
    http::send(res, 200, "ok");
  });
  std::vector<std::unique_ptr<support::Connection>> open;
  for (std::size_t i = 0; i < maxConnections; ++i) {
    open.push_back(std::make_unique<support::Connection>(server->port()));
    open.back()->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  {
    std::unique_lock wait(lock);
    ASSERT_TRUE(changed.wait_for(wait, 10s, [&] { return inside == maxConnections; }));
  }
  support::Connection extra(server->port());
  extra.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(extra.receiveAll(), "");
  release();
  for (auto& connection : open) EXPECT_EQ(connection->receive().body, "ok");
  // Once they are idle again, a newcomer gets its place.
  support::Connection next(server->port());
  next.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(next.receiveAll().ends_with("ok"));
}

TEST_F(ServerFixture, AtTheCapAnswersStuckBehindClientsThatReadNothingMakeWay) {
  // Answers far larger than the sockets' buffers, to clients that never
  // read: each write stops moving. A job that is being worked on is never
  // taken, however long it runs.
  static const std::string piece(64 * 1024, 'x');
  constexpr std::size_t pieces = 256;  // 16 MiB
  start([&](http::Request& req, http::Response& res) {
    if (req.path == "/job") {
      std::unique_lock wait(lock);
      running = true;
      changed.notify_all();
      changed.wait_for(wait, 30s, [&] { return released; });
      wait.unlock();
      http::send(res, 200, "done");
      return;
    }
    if (req.path == "/big") {
      if (!res.writeHead(200, piece.size() * pieces)) return;
      for (std::size_t i = 0; i < pieces; ++i)
        if (!res.write(piece)) return;
      return;
    }
    http::send(res, 200, "ok");
  });
  support::Connection job(server->port());
  job.send("GET /job HTTP/1.1\r\nHost: x\r\n\r\n");
  {
    std::unique_lock wait(lock);
    ASSERT_TRUE(changed.wait_for(wait, 10s, [&] { return running; }));
  }
  std::vector<std::unique_ptr<support::Connection>> stuck;
  for (std::size_t i = 0; i < maxConnections; ++i) {
    stuck.push_back(std::make_unique<support::Connection>(server->port()));
    trySend(*stuck.back(), "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // Long enough for every answer to fill its buffers and stand still.
  std::this_thread::sleep_for(stalledAnswer + 1s);

  support::Connection fresh(server->port());
  fresh.send("GET /status HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(fresh.answersWithin(10s)) << "the newcomer is kept out";
  EXPECT_EQ(fresh.receive().body, "ok");
  release();
  EXPECT_EQ(job.receive().body, "done");
}

// The whole block counts, however it is cut into fields and however fast
// it comes: one long field, or short ones that the parser takes one by one.
TEST_F(ServerFixture, HeaderBlockIsBounded) {
  start([](http::Request&, http::Response& res) { http::send(res, 200, "ok"); });
  // A block of exactly `bytes`, its fields of `field` bytes (the last one
  // takes what is left).
  auto requestWithHeaders = [](std::size_t bytes, std::size_t field) {
    std::string block = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    const std::string end = "\r\n";
    for (int i = 0; block.size() + end.size() < bytes; ++i) {
      std::string name = "X-F" + std::to_string(i) + ": ";
      std::size_t length = std::min(field, bytes - block.size() - end.size());
      std::size_t value = length > name.size() + 2 ? length - name.size() - 2 : 0;
      block += name + std::string(value, 'f') + "\r\n";
    }
    return block + end;
  };
  struct Case {
    std::size_t bytes;
    std::size_t field;
    bool taken;
  };
  const Case cases[] = {
      {maxHeaderBytes, maxHeaderBytes, true},
      {maxHeaderBytes, 100, true},
      {maxHeaderBytes + 1, maxHeaderBytes, false},
      {maxHeaderBytes + 100, 100, false},
      {100000, 100, false},
      {std::size_t{1} << 20, std::size_t{1} << 20, false},
      {std::size_t{1} << 20, 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " in fields of " + std::to_string(c.field));
    std::string request = requestWithHeaders(c.bytes, c.field);
    ASSERT_EQ(request.size(), c.bytes);
    support::Connection client(server->port());
    try {
      client.send(request);
    } catch (...) {
      // The server may close before the whole block is in.
    }
    auto all = client.receiveAll();
    if (c.taken)
      EXPECT_TRUE(all.ends_with("\r\n\r\nok")) << all.substr(0, 80);
    else
      EXPECT_TRUE(all.starts_with("HTTP/1.1 431 Request Header Fields Too Large"))
          << all.substr(0, 80);
  }
}

TEST(StatusHandler, AnswersTheBoardWithoutHoldingItsLock) {
  support::FakeRequest request;
  // Each write also touches the board, which would hang here if the
  // handler still held the board's lock while writing.
  support::RecordedResponse response;
  response.beforeWrite = [] { board().setStage(stageIdle, -1); };
  snapshot(request, response);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers["Content-Type"], "application/json");
  EXPECT_EQ(response.headers["Cache-Control"], "no-store");
  EXPECT_EQ(response.body, support::idleStatusJson);
  EXPECT_EQ(response.length, response.body.size());
}

}  // namespace
