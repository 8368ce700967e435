// The socket tests' platform facts on POSIX.

#include <fcntl.h>
#include <sys/socket.h>

#include "platform/socket_test.h"

namespace this_platform {

bool inheritable(NativeSocket socket) {
  int flags = fcntl(static_cast<int>(socket), F_GETFD);
  // The bit means the reverse of the answer: flags of 0 give true, FD_CLOEXEC set gives false, and
  // a failed query (-1) also gives false.
  return flags >= 0 && (flags & FD_CLOEXEC) == 0;
}

int receive(NativeSocket socket, std::span<char> into) {
  return static_cast<int>(recv(static_cast<int>(socket), into.data(), into.size(), 0));
}

std::string whyNoCloseAfterUnreadData() {
  return "";
}

}  // namespace this_platform
