// Socket quirks on Windows. Winsock has no POLLRDHUP; its way of reporting
// the peer's close without reading is the FD_CLOSE network event, which
// arrives with the peer's FIN or a reset whatever data is still unread.

#include <winsock2.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "platform/socket.h"
#include "platform/win32.h"

namespace {

SOCKET nativeSocket(NativeSocket socket) {
  return static_cast<SOCKET>(socket);
}

}  // namespace

struct PeerCloseWatch::State {
  SOCKET socket = INVALID_SOCKET;
  WSAEVENT network = WSA_INVALID_EVENT;
  win32::Handle wake;
  bool selected = false;
  std::thread thread;
};

PeerCloseWatch::PeerCloseWatch(NativeSocket socket, std::function<void()> onClose)
    : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.socket = nativeSocket(socket);
  state.network = WSACreateEvent();
  state.wake.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (state.network == WSA_INVALID_EVENT || !state.wake)
    return;  // no watch; the handler's end still raises the signal
  // This also makes the socket non-blocking while the watch lasts; the
  // server's blocking writes wait for room by themselves meanwhile.
  if (WSAEventSelect(state.socket, state.network, FD_CLOSE) != 0) return;
  state.selected = true;
  try {
    state.thread = std::thread([&state, onClose = std::move(onClose)] {
      HANDLE events[] = {state.network, state.wake.get()};
      DWORD woken = WaitForMultipleObjects(2, events, FALSE, INFINITE);
      if (woken != WAIT_OBJECT_0) return;
      WSANETWORKEVENTS happened{};
      if (WSAEnumNetworkEvents(state.socket, state.network, &happened) == 0 &&
          (happened.lNetworkEvents & FD_CLOSE) != 0) {
        onClose();
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: no watch either; the destructor undoes the select.
  }
}

PeerCloseWatch::~PeerCloseWatch() {
  State& state = *state_;
  if (state.thread.joinable()) {
    SetEvent(state.wake.get());
    state.thread.join();
  }
  if (state.selected) {
    // Back to a plain blocking socket for the rest of the session.
    WSAEventSelect(state.socket, nullptr, 0);
    u_long blocking = 0;
    ioctlsocket(state.socket, FIONBIO, &blocking);
  }
  if (state.network != WSA_INVALID_EVENT) WSACloseEvent(state.network);
}

void stopSending(NativeSocket socket) {
  shutdown(nativeSocket(socket), SD_SEND);
}

bool receiveWithin(NativeSocket socket, std::span<char> sink, std::chrono::milliseconds limit) {
  SOCKET s = nativeSocket(socket);
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval timeout{static_cast<long>(limit.count() / 1000),
                  static_cast<long>(limit.count() % 1000 * 1000)};
  return select(0, &readable, nullptr, nullptr, &timeout) > 0 &&
         recv(s, sink.data(), static_cast<int>(sink.size()), 0) > 0;
}

void abortConnection(NativeSocket socket) {
  SOCKET s = nativeSocket(socket);
  shutdown(s, SD_BOTH);
  // Windows does not promise that shutting down ends a receive another
  // thread has already begun; cancelling the handle's I/O, from any thread,
  // does.
  CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}

void interruptAccept(NativeSocket listener) {
  // Neither shutting down nor closing a listener reliably wakes a thread
  // blocked in accept() on Windows; a connection of our own does, and the
  // accept loop then sees that it is stopping.
  sockaddr_in address{};
  int length = sizeof address;
  if (getsockname(nativeSocket(listener), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  SOCKET poke =
      WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (poke == INVALID_SOCKET) return;
  connect(poke, reinterpret_cast<sockaddr*>(&address), sizeof address);
  closesocket(poke);
}

Result<void> prepareListener(NativeSocket listener) {
  // No other socket may bind the port while we listen on it, whatever its
  // SO_REUSEADDR says; and no child inherits the listener.
  BOOL exclusive = TRUE;
  if (setsockopt(nativeSocket(listener), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0) {
    return win32::error("setsockopt", static_cast<DWORD>(WSAGetLastError()));
  }
  keepFromChildren(listener);
  return {};
}

void keepFromChildren(NativeSocket socket) {
  SetHandleInformation(reinterpret_cast<HANDLE>(nativeSocket(socket)), HANDLE_FLAG_INHERIT, 0);
}
