// The socket tests' platform facts on Windows.

#include <winsock2.h>

#include "platform/socket_test.h"
#include "support/wine.h"

namespace this_platform {

bool inheritable(NativeSocket socket) {
  // Starts at 0 so that a query that fails without filling it in gives false.
  DWORD flags = 0;
  GetHandleInformation(reinterpret_cast<HANDLE>(socket), &flags);
  return (flags & HANDLE_FLAG_INHERIT) != 0;
}

int receive(NativeSocket socket, std::span<char> into) {
  // SOCKET_ERROR is -1, so a failed receive comes back negative, as on POSIX, without translation.
  return recv(static_cast<SOCKET>(socket), into.data(), static_cast<int>(into.size()), 0);
}

std::string whyNoCloseAfterUnreadData() {
  return support::underWine() ? "Wine raises FD_CLOSE only once the data before the close is read"
                              : "";
}

}  // namespace this_platform
