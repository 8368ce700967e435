// Nothing outlives the executable: killed in the middle of a job, a probe
// and an upload, it leaves no engine running, and the next start removes what
// it left in the temporary folder, but nothing of an instance that still runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "http/multipart.h"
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
      engines = processesMentioning(utf8(folder.engineDir()));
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
    top.push_back(utf8(entry.path().filename()));
  EXPECT_EQ(top.size(), 2u) << ::testing::PrintToString(top);
  for (const auto& name : top) EXPECT_TRUE(name.starts_with(instanceTempPrefix)) << name;
}

}  // namespace
