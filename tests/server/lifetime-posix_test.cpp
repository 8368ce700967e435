// Ended by the user with a signal, the executable leaves nothing behind; the
// browser opener it starts inherits none of its sockets and no blocked signal.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "support/app.h"
#include "support/children.h"
#include "support/http_client.h"
#include "support/pictures.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;

using support::processesMentioning;
using support::running;

// Stopped by the user (Ctrl+C, a closed terminal, a polite kill) in the
// middle of a job, it takes its folder, the photo in it, along and ends as
// the signal would have ended it.
TEST(Lifetime, StoppedByTheUserItLeavesNothingBehind) {
  const std::pair<int, std::string> stops[] = {
      {SIGINT, "signal: interrupt"}, {SIGTERM, "signal: terminated"}, {SIGHUP, "signal: hangup"}};
  for (const auto& [signal, ending] : stops) {
    SCOPED_TRACE(ending);
    support::ScratchDir temp;
    support::AppFolder folder;
    folder.setEngineScript("print 1.00%\nsleep 60000\nresult\n");
    support::RunningApp app(folder, temp.path());
    support::Connection job(app.port());
    job.send(
        support::requestText(support::uploadRequest({{"mode", "upscale"}},
                                                    {{"photo", "x.jpg", support::makeJpeg(8, 8)}}),
                             app.port()));
    std::vector<int> engines;
    ASSERT_TRUE(support::eventually([&] {
      engines = processesMentioning(temp.path().string());
      return engines.size() == 1;
    }));
    EXPECT_EQ(app.stop(signal), ending);
    EXPECT_TRUE(fs::is_empty(temp.path()))
        << ::testing::PrintToString(support::entriesWithPrefix(temp.path(), ""));
    EXPECT_TRUE(support::eventually([&] { return !running(engines[0]); })) << "the engine runs";
  }
}

TEST(Lifetime, TheBrowserOpenerInheritsNoSocketAndNoBlockedSignal) {
  support::AppFolder folder;
  support::RunningApp app(folder);
  std::string descriptors = app.openerDescriptors();
  EXPECT_FALSE(descriptors.empty());
  EXPECT_EQ(descriptors.find("socket:"), std::string::npos) << descriptors;
  EXPECT_EQ(app.openerSignalMask(), "SigBlk:\t0000000000000000\n");
}

// Every socket the executable holds, the listener and an accepted
// connection among them, is closed on exec.
TEST(Lifetime, TheServersSocketsAreCloseOnExec) {
  support::AppFolder folder;
  support::RunningApp app(folder);
  support::Connection client(app.port());
  client.send("GET /status HTTP/1.1\r\n" + support::hostHeader(app.port()) + "\r\n");
  client.receive();
  std::vector<int> pids;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    if (fs::read_symlink(entry.path() / "exe", ignored) == folder.exe())
      pids.push_back(std::stoi(entry.path().filename().string()));
  }
  ASSERT_EQ(pids.size(), 1u);
  fs::path fds = "/proc/" + std::to_string(pids[0]) + "/fd";
  int sockets = 0;
  for (const auto& entry : fs::directory_iterator(fds)) {
    if (!fs::read_symlink(entry.path(), ignored).string().starts_with("socket:")) continue;
    ++sockets;
    std::string info = support::readFile(fs::path("/proc/" + std::to_string(pids[0]) + "/fdinfo") /
                                         entry.path().filename());
    auto at = info.find("flags:");
    ASSERT_NE(at, std::string::npos);
    unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
    EXPECT_TRUE(flags & 02000000) << "descriptor " << entry.path().filename() << " " << info;
  }
  EXPECT_GE(sockets, 2);
}

}  // namespace
