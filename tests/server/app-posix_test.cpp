// The executable at the system's limits, which only POSIX systems let a test
// lower for a running program: descriptors, address space for threads, and a
// listener that cannot open.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <thread>

#include "support/app.h"
#include "support/app_folder.h"
#include "support/http_client.h"
#include "support/scratch.h"

using namespace std::chrono_literals;

namespace {

// Whether the server answers /status at all; a refused or reset connection
// is a no, not a failure.
bool answersStatus(std::uint16_t port) {
  try {
    return support::get(port, "/status").status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

TEST(AppStart, AcceptRecoversWhenDescriptorsRunOut) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime opens files of its own and fails without descriptors";
#endif
  support::AppFolder folder;
  support::RunningApp app(folder);
  std::string limit =
      "prlimit --nofile=32:32 --pid $(pgrep -f -x '" + folder.exe().string() + "') >/dev/null 2>&1";
  if (std::system(limit.c_str()) != 0)
    GTEST_SKIP() << "prlimit cannot lower the descriptor limit here";
  // Idle connections, each holding a descriptor in the server, until
  // accepting fails for want of descriptors; that failure is temporary.
  std::vector<std::unique_ptr<support::Connection>> hogs;
  for (int i = 0; i < 40; ++i) hogs.push_back(std::make_unique<support::Connection>(app.port()));
  std::this_thread::sleep_for(200ms);
  hogs.clear();
  // Their threads end and give their descriptors back soon after; from
  // then on the server answers again.
  EXPECT_TRUE(support::eventually([&] { return answersStatus(app.port()); }));
}

TEST(AppStart, ConnectionThatGetsNoThreadIsClosedAndServingGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime needs far more address space than this leaves";
#endif
  support::AppFolder folder;
  support::RunningApp app(folder);
  ASSERT_EQ(support::get(app.port(), "/status").status, 200);
  // Room for a few more thread stacks (8 MiB each) and no more.
  std::string pid = "$(pgrep -f -x '" + folder.exe().string() + "')";
  std::string limit = "prlimit --as=$(( $(awk '/^VmSize/ { print $2 }' /proc/" + pid +
                      "/status) * 1024 + 64 * 1048576 )) --pid " + pid + " >/dev/null 2>&1";
  if (std::system(limit.c_str()) != 0) GTEST_SKIP() << "prlimit cannot lower the limit here";
  // Connections that each hold a session thread, until threads run out:
  // those past that point are closed unanswered.
  std::vector<std::unique_ptr<support::Connection>> hogs;
  int refused = 0;
  for (int i = 0; i < 40; ++i) {
    hogs.push_back(std::make_unique<support::Connection>(app.port()));
    hogs.back()->send("GET /status HTTP/1.1\r\n" + support::hostHeader(app.port()) + "\r\n");
    try {
      if (hogs.back()->receive().status != 200) ++refused;
    } catch (const std::exception&) {
      ++refused;
    }
  }
  EXPECT_GT(refused, 0);
  hogs.clear();
  EXPECT_TRUE(support::eventually([&] { return answersStatus(app.port()); }));
}

TEST(AppStart, ListenerThatCannotOpenEndsAtOnceWithoutBrowser) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's runtime needs more descriptors than this leaves";
#endif
  // One descriptor beyond the standard three lets the program load, but
  // leaves too few for the socket layer to make a listener.
  support::AppFolder folder;
  support::ScratchDir bin;  // where the opener would record
  // Descriptors the test runner left open would take the one free number.
  // (No redirection around the loop: bash would keep the real standard
  // error in a descriptor of its own meanwhile, and the loop would close it.)
  const std::string closeInheritedAndLimit =
      "for fd in /proc/$$/fd/*; do n=${fd##*/}; if ((n > 2)); then eval \"exec $n>&-\"; fi; done; "
      "ulimit -n 4 && exec \"$0\"";
  auto started = std::chrono::steady_clock::now();
  const std::filesystem::path said = bin.path() / "stderr";
  std::string command = "cd '" + bin.path().string() + "' && PATH='" + support::openerDir.string() +
                        "':$PATH timeout 10 bash -c '" + closeInheritedAndLimit + "' '" +
                        folder.exe().string() + "' </dev/null >/dev/null 2>'" + said.string() + "'";
  int status = std::system(command.c_str());
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_LT(took, 5s);
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(support::openerRecord(bin.path()));
  // On Linux it says why, in one line on standard error.
  std::string reason = support::readFile(said);
  EXPECT_TRUE(reason.starts_with("nalumir: listen tcp 127.0.0.1:0: ")) << reason;
  EXPECT_EQ(std::count(reason.begin(), reason.end(), '\n'), 1) << reason;
  EXPECT_TRUE(reason.ends_with("\n"));
}

}  // namespace
