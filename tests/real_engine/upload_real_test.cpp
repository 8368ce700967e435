// POST "/up" against the real engine (NALUMIR_REAL_ENGINE names its folder;
// skipped without it): the answer is the image enlarged four times, the board
// follows the run from "Нейросеть" with a figure to "Готово", the pixels
// match the photo's, and dropping the connection mid-run kills the engine and
// cleans up. On a machine without a GPU the engine runs on Mesa's software
// device, so each run takes tens of seconds; the images are kept tiny.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <thread>

#include "jobs/upload.h"
#include "platform/engine_names.h"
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
  bool busy = false;
};

Reading readBoard(const std::string& json) {
  static const std::regex stagePattern("\"stage\":\"([^\"]*)\"");
  static const std::regex progressPattern("\"progress\":(-?[0-9.eE+-]+)");
  Reading reading;
  std::smatch match;
  if (std::regex_search(json, match, stagePattern)) reading.stage = match[1];
  if (std::regex_search(json, match, progressPattern)) reading.progress = std::stod(match[1]);
  reading.busy = json.starts_with("{\"busy\":true");
  return reading;
}

using support::processesMentioning;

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
              if (reading.stage == stageEngine && reading.progress >= 0) {
                sawPercentage_ = true;
                highest_ = std::max(highest_, reading.progress);
              }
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
  double highest() {
    std::lock_guard lock(mutex_);
    return highest_;
  }

 private:
  std::mutex mutex_;
  bool sawNetworkStage_ = false;
  bool sawPercentage_ = false;
  double highest_ = -1;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

class RealEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* engine = std::getenv("NALUMIR_REAL_ENGINE");
    if (!engine || !*engine) GTEST_SKIP() << "NALUMIR_REAL_ENGINE is not set";
    fs::path engineDir = fs::absolute(engine);
    if (!fs::exists(engineDir / engineFileName))
      GTEST_SKIP() << "no engine in " << engineDir << " (scripts/install-engine.sh puts it there)";
    // The installed engine by reference: it is large and read only.
    fs::remove_all(folder.engineDir());
    fs::create_directory_symlink(engineDir, folder.engineDir());
    // And the Vulkan layer the build puts beside the executable, as installed.
    fs::path layerDir = fs::path(NALUMIR_EXE).parent_path() / engineLayerFolder;
    if (*engineLayerName != '\0' && fs::exists(layerDir))
      fs::create_directory_symlink(layerDir, folder.dir() / engineLayerFolder);
    app.emplace(folder);
  }

  // The board is free again and nothing of the job is left behind.
  void expectCleanedUp() {
    EXPECT_TRUE(
        support::eventually([&] { return !readBoard(support::statusOf(app->port())).busy; }));
    EXPECT_TRUE(support::entriesWithPrefix(app->tempDir(), jobFolderPrefix).empty());
    EXPECT_TRUE(processesMentioning(app->tempDir().string()).empty()) << "an engine still runs";
  }

  support::AppFolder folder{false};
  std::optional<support::RunningApp> app;
};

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
  auto answer = support::request(
      app->port(),
      support::uploadRequest({{"mode", run.mode}},
                             {{"photo", "photo.jpg", support::makeJpeg(run.width, run.height)}}));

  ASSERT_TRUE(support::isPngOfSize(answer, static_cast<std::uint32_t>(run.width * 4),
                                   static_cast<std::uint32_t>(run.height * 4)));

  EXPECT_TRUE(watcher.sawNetworkStage());
  if (run.figureWhileRunning) {
    EXPECT_TRUE(watcher.sawPercentage()) << "no percentage on the board while the engine ran";
  }
  std::string board = support::statusOf(app->port());
  auto last = readBoard(board);
  EXPECT_EQ(last.stage, stageDone);
  EXPECT_EQ(last.progress, 100);
  EXPECT_TRUE(std::regex_search(board, std::regex("\"[0-9]+(\\.[0-9]+)?%\"")))
      << "no percentage line in the log: " << board;
  expectCleanedUp();
}

INSTANTIATE_TEST_SUITE_P(Modes, RealRunTest,
                         ::testing::Values(EngineRun{"Plain24x16", 24, 16, "upscale", true},
                                           EngineRun{"Tta16x16", 16, 16, "upscale-tta", false}),
                         [](const auto& test) { return test.param.name; });

// ---- Pixels (the table and the comparison: real_engine/pixels.h) ----

class RealPixelsTest : public RealEngineTest, public ::testing::WithParamInterface<Crop> {};

TEST_P(RealPixelsTest, ResultShrunkBackMatchesThePhoto) {
  expectUploadedCropComesBackRight(app->port(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Crops, RealPixelsTest, ::testing::ValuesIn(pixelCrops),
                         [](const auto& test) { return test.param.name; });

// ---- Photos as people have them (the table: real_engine/photos.h) ----

class RealPhotosTest : public RealEngineTest, public ::testing::WithParamInterface<PhotoRow> {};

TEST_P(RealPhotosTest, ComesBackAsABrowserShowsItWithItsMetadata) {
  expectPhotoComesBackRight(app->port(), GetParam(), true);
  expectCleanedUp();
}

INSTANTIATE_TEST_SUITE_P(Photos, RealPhotosTest, ::testing::ValuesIn(photoRows()),
                         [](const auto& test) { return test.param.name; });

TEST_F(RealEngineTest, DroppingTheConnectionMidRunKillsTheEngine) {
  // Small tiles make several of them, so the run outlasts the first figure.
  auto upload = support::uploadRequest({{"mode", "upscale"}, {"tile", "32"}},
                                       {{"photo", "photo.jpg", support::makeJpeg(64, 64)}});
  std::string text = support::requestText(upload, app->port());
  std::vector<int> engines;
  {
    support::Connection client(app->port());
    client.send(text);
    ASSERT_TRUE(support::eventually(
        [&] {
          auto reading = readBoard(support::statusOf(app->port()));
          return reading.stage == stageEngine && reading.progress >= 0;
        },
        180s))
        << support::statusOf(app->port());
    engines = processesMentioning(app->tempDir().string());
    ASSERT_EQ(engines.size(), 1u) << "the running engine is not to be found";
  }
  // A killed child that is not reaped keeps its /proc entry, so this also
  // catches a zombie.
  EXPECT_TRUE(
      support::eventually([&] { return !fs::exists("/proc/" + std::to_string(engines[0])); }, 10s))
      << "the engine still runs after the client left";
  auto last = readBoard(support::statusOf(app->port()));
  EXPECT_EQ(last.stage, stageEngine);
  expectCleanedUp();
}

}  // namespace
