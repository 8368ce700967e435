#pragma once
// Socket quirks the HTTP server needs beyond its library.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "platform/result.h"

using NativeSocket = std::intptr_t;

// Watches a connected socket on a thread of its own and calls `onClose`
// once if the peer closes its side or the connection breaks. Data that
// arrives meanwhile (a pipelined request) is left unread. The destructor
// stops the watch and joins the thread. Without a thread or descriptor to be
// had there is no watch and no error. The server starts one only for a
// handler that asks for its stop signal.
class PeerCloseWatch {
 public:
  PeerCloseWatch(NativeSocket socket, std::function<void()> onClose);
  PeerCloseWatch(const PeerCloseWatch&) = delete;
  PeerCloseWatch& operator=(const PeerCloseWatch&) = delete;
  ~PeerCloseWatch();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Ends the connection without losing the answer just written: shuts down
// sending, reads and drops what the client still sends for a short while
// (a close with unread data would reset the connection and could destroy
// the answer before the client reads it), then lets the caller close.
void drainBeforeClose(NativeSocket socket);

// Ends a connection that another thread may be blocked reading: that read
// returns at once (the end of the stream, or an error), later ones fail, and
// the peer sees the connection end. The socket stays open for its owner to
// close, so its handle can never name another socket meanwhile.
void abortConnection(NativeSocket socket);

// Wakes a thread blocked in accept() on this listener, so it can be closed.
void interruptAccept(NativeSocket listener);

// Readies a listener before it is bound: no child inherits it, and on
// Windows no other socket may bind its port (SO_EXCLUSIVEADDRUSE).
Result<void> prepareListener(NativeSocket listener);

// Keeps an accepted connection from being inherited by any child.
void keepFromChildren(NativeSocket socket);

// Per platform, for drainBeforeClose: shuts down this side's sending; reads
// what arrives within `limit` into `sink`, false at the end of the stream, on
// an error or when nothing came in time.
void stopSending(NativeSocket socket);
bool receiveWithin(NativeSocket socket, std::span<char> sink, std::chrono::milliseconds limit);
