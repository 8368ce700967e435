#pragma once
// The loopback HTTP server: one listener, one thread per connection (at most
// maxConnections of them at work), no time limits, every request handed to
// one handler.

#include <chrono>
#include <cstdint>
#include <memory>

#include "http/http.h"
#include "platform/result.h"

class Server {
 public:
  // Opens a listener on 127.0.0.1 at a port the operating system picks.
  static Result<std::unique_ptr<Server>> open(http::Handler handler);
  ~Server();

  std::uint16_t port() const;

  // Accepts connections until accepting fails for good or stop() is called.
  // Temporary failures are retried after 5 ms, doubling up to 1 s. A
  // connection that gets no thread is closed; serving goes on.
  void serve();

  // Closes the listener and every open connection and joins their threads.
  void stop();

  struct State;

 private:
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Bounds the server keeps. A page holds a handful of connections (a browser
// opens six per host). At maxConnections, a newcomer takes the place of the
// connection that has waited longest without sending a whole request (or
// sits idle between requests), else of the one whose answer has been stuck
// longest, past stalledAnswer, behind a client that reads nothing. One whose
// answer is being made (a job running) or is moving is never taken, and
// when all are, the newcomer is closed at once. No connection is ever closed
// for taking its time otherwise. A header block past
// maxHeaderBytes, however it is cut into fields, gets 431, and no more of
// it than that is read; this bounds what every open connection can hold in
// total to a few MiB.
inline constexpr std::size_t maxConnections = 128;
inline constexpr std::chrono::milliseconds stalledAnswer{1000};
inline constexpr std::size_t maxHeaderBytes = 64 << 10;
// A body that a handler leaves unread is read and dropped up to this size
// so that the connection can be kept; past it the connection is closed.
inline constexpr std::uint64_t maxDiscardedBody = 256 << 10;
