// The socket settings and the peer-close watch, on real loopback connections
// made with the server's own socket library.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include "platform/socket.h"
#include "platform/socket_test.h"
#include "support/scratch.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The system's handle of a socket of the library, as the platform layer takes it.
NativeSocket handleOf(auto& socket) {
  return static_cast<NativeSocket>(socket.native_handle());
}

// A listener prepared as the server prepares it, and one connection to it.
// The library's sockets are inheritable until told otherwise.
struct Connected {
  asio::io_context io;
  tcp::acceptor listener{io};
  tcp::socket client{io};
  tcp::socket server{io};

  Connected() {
    listener.open(tcp::v4());
    EXPECT_TRUE(this_platform::inheritable(handleOf(listener)));
    EXPECT_TRUE(prepareListener(handleOf(listener)));
    listener.bind({asio::ip::address_v4::loopback(), 0});
    listener.listen(4);
    client.connect(listener.local_endpoint());
    server = listener.accept();
    keepFromChildren(handleOf(server));
  }

  // What the server's side reads next: its text, empty at the end of the
  // stream or on an error.
  std::string serverReads() {
    char buffer[16];
    int got = this_platform::receive(handleOf(server), buffer);
    return std::string(buffer, static_cast<std::size_t>(std::max(got, 0)));
  }
};

TEST(Sockets, ListenerAndConnectionsAreNotInheritedAndThePortIsOurs) {
  Connected pair;
  EXPECT_FALSE(this_platform::inheritable(handleOf(pair.listener)));
  EXPECT_FALSE(this_platform::inheritable(handleOf(pair.server)));

  // Another socket cannot take the port, even when it asks to share it.
  tcp::acceptor intruder(pair.io, tcp::v4());
  intruder.set_option(asio::socket_base::reuse_address(true));
  boost::system::error_code bound;
  intruder.bind(pair.listener.local_endpoint(), bound);
  EXPECT_TRUE(bound.failed());
}

// How the server makes a waiting connection give way to a newcomer: the
// thread that reads it must wake, and the client must see the end.
TEST(Sockets, AbortingAConnectionWakesItsReaderAndEndsItForThePeer) {
  Connected pair;
  std::atomic<bool> returned = false;
  int got = 1;
  std::thread reader([&] {
    char buffer[16];
    got = this_platform::receive(handleOf(pair.server), buffer);
    returned = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned);
  abortConnection(handleOf(pair.server));
  const bool woken = support::eventually([&] { return returned.load(); }, 5s);
  boost::system::error_code ignored;
  if (!woken)
    pair.client.send(asio::buffer("x", 1), 0, ignored);  // lets the reader go all the same
  reader.join();
  ASSERT_TRUE(woken);
  EXPECT_LE(got, 0);
  char buffer[4];
  EXPECT_EQ(this_platform::receive(handleOf(pair.client), buffer), 0);
}

// The watch sees the peer's close; what came before it stays in the socket
// for the server to read, and the socket blocks again once the watch ends.
void expectTheWatchToSeeTheClose(const std::string& before) {
  Connected pair;
  std::atomic<int> calls = 0;
  {
    PeerCloseWatch watch(handleOf(pair.server), [&] { ++calls; });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls, 0);
    if (!before.empty()) pair.client.send(asio::buffer(before));
    pair.client.close();
    EXPECT_TRUE(support::eventually([&] { return calls == 1; }));
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(pair.serverReads(), before);
}

TEST(PeerCloseWatch, NoticesThePeersClose) {
  expectTheWatchToSeeTheClose("");
}

TEST(PeerCloseWatch, NoticesACloseAfterPipelinedDataAndLeavesTheDataUnread) {
  if (std::string why = this_platform::whyNoCloseAfterUnreadData(); !why.empty())
    GTEST_SKIP() << why;
  expectTheWatchToSeeTheClose("GET /b");
}

TEST(PeerCloseWatch, EndsQuietlyWhileThePeerStays) {
  Connected pair;
  std::atomic<int> calls = 0;
  {
    PeerCloseWatch watch(handleOf(pair.server), [&] { ++calls; });
    pair.client.send(asio::buffer("x", 1));
    std::this_thread::sleep_for(100ms);
  }
  pair.client.close();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls, 0);
  // Blocking again: the read waits for and gets the byte, then the end.
  char buffer[4];
  EXPECT_EQ(this_platform::receive(handleOf(pair.server), buffer), 1);
  EXPECT_EQ(this_platform::receive(handleOf(pair.server), buffer), 0);
}

TEST(InterruptAccept, WakesAThreadBlockedInAccept) {
  Connected pair;
  std::atomic<bool> woken = false;
  std::thread acceptor([&] {
    boost::system::error_code ignored;
    tcp::socket next = pair.listener.accept(ignored);
    woken = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(woken);
  interruptAccept(handleOf(pair.listener));
  const bool wokenInTime = support::eventually([&] { return woken.load(); });
  tcp::socket late(pair.io);
  boost::system::error_code ignored;
  if (!wokenInTime)
    late.connect(pair.listener.local_endpoint(), ignored);  // lets the acceptor go all the same
  acceptor.join();
  EXPECT_TRUE(wokenInTime);
}

}  // namespace
