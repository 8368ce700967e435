#include "platform/socket.h"

#include <array>

void drainBeforeClose(NativeSocket socket) {
  stopSending(socket);
  // Long enough for a client to read an answer it is still sending a body
  // for, short enough that a client that never stops cannot hold the thread.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::array<char, 64 * 1024> sink;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !receiveWithin(socket, sink, left)) return;
  }
}
