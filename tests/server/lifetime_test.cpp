// Nothing outlives the executable: killed with SIGKILL in the middle of a job,
// a probe and an upload, it leaves no engine running, and the next start
// removes what it left in the temporary folder, but nothing of an instance
// that still runs. The browser opener gets no socket of the server's.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "jobs/multipart.h"
#include "platform/files.h"
#include "support/app.h"
#include "support/children.h"
#include "support/http_client.h"
#include "support/pictures.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;

using support::processesMentioning;
using support::running;

TEST(Lifetime, AKilledInstanceLeavesNothingThatOutlivesTheNextStart) {
  support::ScratchDir temp;
  support::AppFolder folder;
  folder.setEngineScript("print 1.00%\nsleep 60000\nresult\n");
  const std::string photo = support::makeJpeg(8, 8);

  // A live instance with an upload under way: none of it may go.
  support::RunningApp live(folder, temp.path());
  support::Connection liveUpload(live.port());
  liveUpload.send(support::halfSentUpload(live.port(), 200000));
  ASSERT_TRUE(support::eventually(
      [&] { return !support::entriesWithPrefix(temp.path(), spillFilePrefix).empty(); }));
  const auto liveEntries = support::entriesWithPrefix(temp.path(), "");

  // One instance killed mid-upload, one mid-job with a probe beside the job.
  std::vector<std::string> killedEntries;
  std::vector<int> engines;
  {
    support::RunningApp uploading(folder, temp.path());
    support::Connection client(uploading.port());
    client.send(support::halfSentUpload(uploading.port(), 200000));
    support::RunningApp working(folder, temp.path());
    support::Connection job(working.port());
    job.send(support::requestText(
        support::uploadRequest({{"mode", "upscale"}}, {{"photo", "x.jpg", photo}}),
        working.port()));
    support::Connection probe(working.port());
    probe.send("GET /devices HTTP/1.1\r\n" + support::hostHeader(working.port()) + "\r\n");
    ASSERT_TRUE(support::eventually([&] {
      engines = processesMentioning(temp.path().string());
      return engines.size() == 2 &&
             support::entriesWithPrefix(temp.path(), spillFilePrefix).size() == 2;
    }));
    killedEntries = support::entriesWithPrefix(temp.path(), "");
    uploading.kill();
    working.kill();
  }
  // The job's folder with the photo, the probe's folder and the two spill files.
  EXPECT_EQ(killedEntries.size(), liveEntries.size() + 3)
      << ::testing::PrintToString(killedEntries);
  for (int pid : engines)
    EXPECT_TRUE(support::eventually([&] { return !running(pid); })) << "engine " << pid << " runs";

  support::RunningApp next(folder, temp.path());
  EXPECT_EQ(support::entriesWithPrefix(temp.path(), ""), liveEntries);
  // The live instance's folder and the new one's; nothing else.
  std::vector<std::string> top;
  for (const auto& entry : fs::directory_iterator(temp.path()))
    top.push_back(entry.path().filename().string());
  EXPECT_EQ(top.size(), 2u) << ::testing::PrintToString(top);
  for (const auto& name : top) EXPECT_TRUE(name.starts_with(instanceTempPrefix)) << name;
}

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
