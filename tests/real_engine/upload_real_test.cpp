// The executable against the real engine (NALUMIR_REAL_ENGINE names its
// installed folder; skipped without it), from an app folder as installed:
// the probe lists the devices, an upload answers the image enlarged four
// times while the board follows the run from "Нейросеть" with a figure to
// "Готово", also from a folder whose letters no Western or Russian code page
// holds; the pixels match the photo's, photos as people have them come back
// as a browser shows them, and dropping the connection mid-run ends the
// engine and cleans up. On a machine without a GPU the engine runs on Mesa's
// software device, so each run takes tens of seconds; the images are kept
// tiny. On Windows scripts/test-windows.sh runs these under Wine, in a
// Western and in a Russian locale.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/engine_names.h"
#include "platform/files.h"
#include "real_engine/installed_engine.h"
#include "real_engine/photos.h"
#include "real_engine/pixels.h"
#include "status/board.h"
#include "support/app.h"
#include "support/children.h"
#include "support/http_client.h"
#include "support/pictures.h"
#include "support/scratch.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The board's stage and progress, read from its JSON snapshot.
struct Reading {
  std::string stage;
  double progress = -2;
};

Reading readBoard(const std::string& json) {
  static const std::regex stagePattern("\"stage\":\"([^\"]*)\"");
  static const std::regex progressPattern("\"progress\":(-?[0-9.eE+-]+)");
  Reading reading;
  std::smatch match;
  if (std::regex_search(json, match, stagePattern)) reading.stage = match[1];
  if (std::regex_search(json, match, progressPattern)) reading.progress = std::stod(match[1]);
  return reading;
}

// Polls the board on a thread of its own and keeps what it saw.
class BoardWatcher {
 public:
  explicit BoardWatcher(std::uint16_t port)
      : thread_([this, port] {
          while (!stop_) {
            auto reading = readBoard(support::statusOf(port));
            {
              std::lock_guard lock(mutex_);
              if (reading.stage == stageEngine) sawNetworkStage_ = true;
              if (reading.stage == stageEngine && reading.progress >= 0) sawPercentage_ = true;
            }
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  ~BoardWatcher() {
    stop_ = true;
    thread_.join();
  }
  bool sawNetworkStage() {
    std::lock_guard lock(mutex_);
    return sawNetworkStage_;
  }
  bool sawPercentage() {
    std::lock_guard lock(mutex_);
    return sawPercentage_;
  }

 private:
  std::mutex mutex_;
  bool sawNetworkStage_ = false;
  bool sawPercentage_ = false;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

class RealEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  // Starts the executable from an app folder in `within` under the scratch
  // folder, with the installed engine.
  void start(const fs::path& within) {
    std::optional<fs::path> installed = this_platform::realEngineFolder();
    if (!installed) GTEST_SKIP() << "NALUMIR_REAL_ENGINE is not set";
    if (!fs::exists(*installed / engineFileName))
      GTEST_SKIP() << "no engine in " << utf8(*installed)
                   << " (scripts/install-engine.sh puts it there)";
    folder.emplace(*installed, within);
    const std::string mark = this_platform::appPathHolds();
    ASSERT_NE(utf8(folder->dir()).find(mark), std::string::npos)
        << "the test command sets the user's temporary folder";
    app.emplace(*folder);
  }

  // The engines that run from this app folder.
  std::vector<int> engines() const {
    return support::processesMentioning(utf8(folder->engineDir()));
  }

  // The board is free again, nothing of the job is left behind, and no
  // engine runs.
  void expectCleanedUp() {
    EXPECT_TRUE(support::jobLeftNothing(*app));
    EXPECT_TRUE(engines().empty()) << "an engine still runs";
  }

  std::optional<support::AppFolder> folder;
  std::optional<support::RunningApp> app;
};

TEST_F(RealEngineTest, ProbeListsTheDevicesAndCleansUp) {
  auto answer = support::get(app->port(), "/devices");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("content-type"), "application/json");
  const std::regex deviceList(
      R"(\[\{"id":"[0-9]+","name":"[^"]+"\}(,\{"id":"[0-9]+","name":"[^"]+"\})*\]\n)");
  EXPECT_TRUE(std::regex_match(answer.body, deviceList)) << answer.body;
  expectCleanedUp();
}

struct EngineRun {
  std::string name;
  int width;
  int height;
  std::string mode;
  // The engine prints a tile's figure when the tile is done; with TTA the
  // one tile of a tiny photo is done about 0.1 s before the engine exits,
  // too briefly for polling to be sure of seeing it on the board.
  bool figureWhileRunning;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const EngineRun& run, std::ostream* out) {
  *out << run.name;
}

class RealRunTest : public RealEngineTest, public ::testing::WithParamInterface<EngineRun> {};

TEST_P(RealRunTest, AnswersTheImageFourTimesLargerAndTheBoardFollows) {
  const EngineRun& run = GetParam();
  BoardWatcher watcher(app->port());
  auto started = std::chrono::steady_clock::now();
  auto answer = support::request(
      app->port(),
      support::uploadRequest({{"mode", run.mode}},
                             {{"photo", "фото.jpg", support::makeJpeg(run.width, run.height)}}));
  std::cout << "job: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started)
                   .count()
            << " ms\n";

  ASSERT_TRUE(support::isPngOfSize(answer, static_cast<std::uint32_t>(run.width * 4),
                                   static_cast<std::uint32_t>(run.height * 4)));

  EXPECT_TRUE(watcher.sawNetworkStage());
  if (run.figureWhileRunning) {
    EXPECT_TRUE(watcher.sawPercentage()) << "no percentage on the board while the engine ran";
  }
  std::string board = support::statusOf(app->port());
  EXPECT_NE(board.find(support::finishedJobTail()), std::string::npos) << board;
  EXPECT_TRUE(std::regex_search(board, std::regex("\"[0-9]+([.,][0-9]+)?%\"")))
      << "no percentage line in the log: " << board;
  expectCleanedUp();
}

INSTANTIATE_TEST_SUITE_P(Modes, RealRunTest,
                         ::testing::Values(EngineRun{"Plain24x16", 24, 16, "upscale", true},
                                           EngineRun{"Tta16x16", 16, 16, "upscale-tta", false}),
                         [](const auto& test) { return test.param.name; });

// A tool folder whose letters no code page of a Western or Russian system
// holds: the engine, its models and its working folder are all in it.
class RealEngineInChineseFolder : public RealEngineTest {
 protected:
  void SetUp() override { start(fs::path(u8"工具 李明")); }
};

TEST_F(RealEngineInChineseFolder, UploadAnswersTheImageFourTimesLarger) {
  auto answer = support::request(
      app->port(), support::uploadRequest({{"mode", "upscale"}, {"tile", "32"}},
                                          {{"photo", "photo.png", support::makePng(16, 16)}}));
  EXPECT_TRUE(support::isPngOfSize(answer, 64, 64)) << answer.status << " " << answer.body;
  expectCleanedUp();
}

// ---- Pixels (the table and the comparison: real_engine/pixels.h) ----

class RealPixelsTest : public RealEngineTest, public ::testing::WithParamInterface<Crop> {
 protected:
  void SetUp() override {
    if (std::string why = this_platform::whyPixelsUnchecked(); !why.empty()) GTEST_SKIP() << why;
    RealEngineTest::SetUp();
  }
};

TEST_P(RealPixelsTest, ResultShrunkBackMatchesThePhoto) {
  expectUploadedCropComesBackRight(app->port(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Crops, RealPixelsTest, ::testing::ValuesIn(pixelCrops),
                         [](const auto& test) { return test.param.name; });

// ---- Photos as people have them (the table: real_engine/photos.h) ----

class RealPhotosTest : public RealEngineTest, public ::testing::WithParamInterface<PhotoRow> {};

TEST_P(RealPhotosTest, ComesBackAsABrowserShowsItWithItsMetadata) {
  expectPhotoComesBackRight(app->port(), GetParam(), this_platform::whyPixelsUnchecked().empty());
  expectCleanedUp();
}

INSTANTIATE_TEST_SUITE_P(Photos, RealPhotosTest, ::testing::ValuesIn(photoRows()),
                         [](const auto& test) { return test.param.name; });

TEST_F(RealEngineTest, DroppingTheConnectionMidRunEndsTheEngine) {
  // Small tiles make several of them, so the run outlasts the first figure.
  auto upload = support::uploadRequest({{"mode", "upscale"}, {"tile", "32"}},
                                       {{"photo", "photo.jpg", support::makeJpeg(64, 64)}});
  std::vector<int> running;
  {
    support::Connection client(app->port());
    client.send(support::requestText(upload, app->port()));
    ASSERT_TRUE(support::eventually(
        [&] {
          auto reading = readBoard(support::statusOf(app->port()));
          return reading.stage == stageEngine && reading.progress >= 0;
        },
        180s))
        << support::statusOf(app->port());
    running = engines();
    ASSERT_EQ(running.size(), 1u) << "the running engine is not to be found";
  }
  EXPECT_TRUE(support::eventually([&] { return this_platform::processGone(running[0]); }, 10s))
      << "the engine still runs after the client left";
  EXPECT_EQ(readBoard(support::statusOf(app->port())).stage, stageEngine);
  expectCleanedUp();
}

}  // namespace
