// Socket settings and the peer-close watch on Windows, on real loopback
// connections.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/socket.h"
#include "platform/win32.h"
#include "support/scratch.h"
#include "support/wine.h"

namespace {

using namespace std::chrono_literals;

class Winsock {
 public:
  Winsock() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~Winsock() { WSACleanup(); }
};

class Socket {
 public:
  explicit Socket(SOCKET s = INVALID_SOCKET) : s_(s) {}
  Socket(Socket&& other) noexcept : s_(std::exchange(other.s_, INVALID_SOCKET)) {}
  Socket& operator=(Socket&& other) noexcept {
    close();
    s_ = std::exchange(other.s_, INVALID_SOCKET);
    return *this;
  }
  ~Socket() { close(); }
  SOCKET get() const { return s_; }
  void close() {
    if (s_ != INVALID_SOCKET) closesocket(std::exchange(s_, INVALID_SOCKET));
  }

 private:
  SOCKET s_;
};

sockaddr_in loopback(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

Socket tcpSocket() {
  return Socket(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
}

unsigned short portOf(const Socket& s) {
  sockaddr_in address{};
  int length = sizeof address;
  getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A listener prepared as the server prepares it, and one connection to it.
struct Connected {
  Socket listener = tcpSocket();
  Socket client = tcpSocket();
  Socket server;
  Connected() {
    EXPECT_TRUE(prepareListener(static_cast<NativeSocket>(listener.get())));
    sockaddr_in address = loopback(0);
    EXPECT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener.get(), 4), 0);
    address = loopback(portOf(listener));
    EXPECT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    server = Socket(accept(listener.get(), nullptr, nullptr));
    keepFromChildren(static_cast<NativeSocket>(server.get()));
  }
};

bool inheritable(SOCKET s) {
  DWORD flags = 0;
  GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags);
  return (flags & HANDLE_FLAG_INHERIT) != 0;
}

TEST(Sockets, ListenerAndConnectionsAreNotInheritedAndThePortIsOurs) {
  Winsock winsock;
  Connected pair;
  EXPECT_FALSE(inheritable(pair.listener.get()));
  EXPECT_FALSE(inheritable(pair.server.get()));

  // Another socket cannot take the port, even when it asks to share it.
  Socket intruder = tcpSocket();
  BOOL reuse = TRUE;
  setsockopt(intruder.get(), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse),
             sizeof reuse);
  sockaddr_in address = loopback(portOf(pair.listener));
  EXPECT_NE(bind(intruder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
}

// How the server makes a waiting connection give way to a newcomer: the
// thread that reads it must wake, and the client must see the end.
TEST(Sockets, AbortingAConnectionWakesItsReaderAndEndsItForThePeer) {
  Winsock winsock;
  Connected pair;
  std::atomic<bool> returned = false;
  int got = 1;
  std::thread reader([&] {
    char buffer[16];
    got = recv(pair.server.get(), buffer, sizeof buffer, 0);
    returned = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned);
  abortConnection(static_cast<NativeSocket>(pair.server.get()));
  EXPECT_TRUE(support::eventually([&] { return returned.load(); }, 5s));
  if (!returned) send(pair.client.get(), "x", 1, 0);  // lets the reader go all the same
  reader.join();
  EXPECT_LE(got, 0);
  char buffer[4];
  EXPECT_EQ(recv(pair.client.get(), buffer, sizeof buffer, 0), 0);
}

TEST(PeerCloseWatch, NoticesThePeersCloseAndLeavesPipelinedDataUnread) {
  Winsock winsock;
  for (bool withData : {false, true}) {
    SCOPED_TRACE(withData ? "with unread data" : "without data");
    // Wine raises FD_CLOSE only once the data before the close has been read.
    if (withData && support::underWine()) continue;
    Connected pair;
    std::atomic<int> calls = 0;
    {
      PeerCloseWatch watch(static_cast<NativeSocket>(pair.server.get()), [&] { ++calls; });
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(calls, 0);
      if (withData) send(pair.client.get(), "GET /b", 6, 0);
      pair.client.close();
      EXPECT_TRUE(support::eventually([&] { return calls == 1; }));
    }
    EXPECT_EQ(calls, 1);
    // The socket is blocking again, and what came before the close is there.
    char buffer[16];
    int got = recv(pair.server.get(), buffer, sizeof buffer, 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max(got, 0))),
              withData ? "GET /b" : "");
  }
}

TEST(PeerCloseWatch, EndsQuietlyWhileThePeerStays) {
  Winsock winsock;
  Connected pair;
  std::atomic<int> calls = 0;
  {
    PeerCloseWatch watch(static_cast<NativeSocket>(pair.server.get()), [&] { ++calls; });
    send(pair.client.get(), "x", 1, 0);
    std::this_thread::sleep_for(100ms);
  }
  pair.client.close();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls, 0);
  // Blocking again: the read waits for and gets the byte, then the end.
  char buffer[4];
  EXPECT_EQ(recv(pair.server.get(), buffer, sizeof buffer, 0), 1);
  EXPECT_EQ(recv(pair.server.get(), buffer, sizeof buffer, 0), 0);
}

TEST(InterruptAccept, WakesAThreadBlockedInAccept) {
  Winsock winsock;
  Connected pair;
  std::atomic<bool> woken = false;
  std::jthread acceptor([&] {
    Socket s(accept(pair.listener.get(), nullptr, nullptr));
    woken = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(woken);
  interruptAccept(static_cast<NativeSocket>(pair.listener.get()));
  EXPECT_TRUE(support::eventually([&] { return woken.load(); }));
}

}  // namespace
