#include "platform/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

struct PeerCloseWatch::State {
  int socket = -1;
  int wake = -1;
  std::thread thread;
};

PeerCloseWatch::PeerCloseWatch(NativeSocket socket, std::function<void()> onClose)
    : state_(std::make_unique<State>()) {
  state_->socket = static_cast<int>(socket);
  state_->wake = eventfd(0, EFD_CLOEXEC);
  if (state_->wake < 0) return;  // no watch; the handler's end still raises the signal
  try {
    state_->thread = std::thread([state = state_.get(), onClose = std::move(onClose)] {
      // POLLRDHUP reports the peer's close without reading, so a pipelined
      // request stays in the socket for the next round of the session.
      pollfd fds[2] = {{state->socket, POLLRDHUP, 0}, {state->wake, POLLIN, 0}};
      for (;;) {
        int ready = poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || fds[1].revents != 0) return;
        if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
          onClose();
          return;
        }
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: no watch either, as above.
  }
}

PeerCloseWatch::~PeerCloseWatch() {
  if (state_->thread.joinable()) {
    std::uint64_t one = 1;
    while (write(state_->wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
    state_->thread.join();
  }
  if (state_->wake >= 0) close(state_->wake);
}

void stopSending(NativeSocket socket) {
  shutdown(static_cast<int>(socket), SHUT_WR);
}

bool receiveWithin(NativeSocket socket, std::span<char> sink, std::chrono::milliseconds limit) {
  int fd = static_cast<int>(socket);
  pollfd entry{fd, POLLIN, 0};
  int ready;
  do ready = poll(&entry, 1, static_cast<int>(limit.count()));
  while (ready < 0 && errno == EINTR);
  return ready > 0 && recv(fd, sink.data(), sink.size(), 0) > 0;
}

void abortConnection(NativeSocket socket) {
  shutdown(static_cast<int>(socket), SHUT_RDWR);
}

void interruptAccept(NativeSocket listener) {
  // Closing alone does not wake a blocked accept() on Linux; shutting down does.
  shutdown(static_cast<int>(listener), SHUT_RDWR);
}

Result<void> prepareListener(NativeSocket listener) {
  keepFromChildren(listener);
  return {};
}

void keepFromChildren(NativeSocket socket) {
  int fd = static_cast<int>(socket);
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}
