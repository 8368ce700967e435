#pragma once
// What the socket tests expect that differs between platforms. The shared
// suite (socket_test.cpp) asks these; each platform's own file
// (socket-posix_test.cpp, socket-win32_test.cpp) answers them.

#include <span>
#include <string>

#include "platform/socket.h"

namespace this_platform {

// Whether a child started now would inherit the socket.
bool inheritable(NativeSocket socket);

// One plain receive, as the system does it: the count, 0 at the end of the
// stream, negative on an error (a non-blocking socket with nothing to read
// fails at once).
int receive(NativeSocket socket, std::span<char> into);

// Why the peer-close watch cannot be seen here to notice a close that
// follows data nobody has read, or empty where it can.
std::string whyNoCloseAfterUnreadData();

}  // namespace this_platform
