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

#include <stb_image.h>
#include <stb_image_write.h>

#include "platform/engine_names.h"
#include "support/test_support.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string statusOf(std::uint16_t port) {
  return support::get(port, "/status").body;
}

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

// Width and height from a PNG's IHDR chunk, or nothing when it is no PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> pngSize(const std::string& bytes) {
  if (bytes.size() < 24 || bytes.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0 ||
      bytes.compare(12, 4, "IHDR") != 0)
    return std::nullopt;
  auto be32 = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
      value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  return std::pair{be32(16), be32(20)};
}

// Processes whose command line mentions the text: the engine's names the
// job's input file, which lies in the app's own temporary folder.
std::vector<int> processesMentioning(const std::string& text) {
  std::vector<int> pids;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string commandLine = support::readFile(entry.path() / "cmdline");
    if (commandLine.find(text) != std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

// Polls the board on a thread of its own and keeps what it saw.
class BoardWatcher {
 public:
  explicit BoardWatcher(std::uint16_t port)
      : thread_([this, port] {
          while (!stop_) {
            auto reading = readBoard(statusOf(port));
            {
              std::lock_guard lock(mutex_);
              if (reading.stage == "Нейросеть") sawNetworkStage_ = true;
              if (reading.stage == "Нейросеть" && reading.progress >= 0) {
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
    if (!fs::exists(engineDir / "realesrgan-ncnn-vulkan"))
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
    EXPECT_TRUE(support::eventually([&] { return !readBoard(statusOf(app->port())).busy; }));
    EXPECT_TRUE(support::entriesWithPrefix(app->tempDir(), "nalumir-").empty());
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

  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.header("content-type"), "image/png");
  auto size = pngSize(answer.body);
  ASSERT_TRUE(size) << "not a PNG";
  EXPECT_EQ(size->first, static_cast<std::uint32_t>(run.width * 4));
  EXPECT_EQ(size->second, static_cast<std::uint32_t>(run.height * 4));

  EXPECT_TRUE(watcher.sawNetworkStage());
  if (run.figureWhileRunning) {
    EXPECT_TRUE(watcher.sawPercentage()) << "no percentage on the board while the engine ran";
  }
  std::string board = statusOf(app->port());
  auto last = readBoard(board);
  EXPECT_EQ(last.stage, "Готово");
  EXPECT_EQ(last.progress, 100);
  EXPECT_TRUE(std::regex_search(board, std::regex("\"[0-9]+(\\.[0-9]+)?%\"")))
      << "no percentage line in the log: " << board;
  expectCleanedUp();
}

INSTANTIATE_TEST_SUITE_P(Modes, RealRunTest,
                         ::testing::Values(EngineRun{"Plain24x16", 24, 16, "upscale", true},
                                           EngineRun{"Tta16x16", 16, 16, "upscale-tta", false}),
                         [](const auto& test) { return test.param.name; });

// ---- Pixels ----

// An 8-bit picture, 3 (RGB) or 4 (RGBA) channels to a pixel.
struct Picture {
  int width = 0;
  int height = 0;
  int channels = 3;
  std::vector<unsigned char> bytes;
  int at(int x, int y, int c) const { return bytes[((y * width) + x) * channels + c]; }
};

// A crop of a smooth scene: each channel runs between its two bounds in
// waves of its own, so that dark channels touch 0 in places, as in shadows.
struct Crop {
  std::string name;
  int side;
  std::vector<std::pair<int, int>> bounds;  // per channel; 4 channels make an RGBA PNG
  bool gray = false;                        // one wave for all three channels
};
void PrintTo(const Crop& crop, std::ostream* out) {
  *out << crop.name;
}

Picture paint(const Crop& crop) {
  Picture picture{crop.side, crop.side, static_cast<int>(crop.bounds.size()), {}};
  for (int y = 0; y < crop.side; ++y)
    for (int x = 0; x < crop.side; ++x)
      for (int c = 0; c < picture.channels; ++c) {
        int phase = crop.gray ? 0 : c;
        double wave = 0.5 + 0.25 * std::sin(0.2 * x + 1.7 * phase) +
                      0.25 * std::cos(0.13 * y + 0.07 * x + 2.3 * phase);
        auto [low, high] = crop.bounds[c];
        picture.bytes.push_back(static_cast<unsigned char>(std::lround(low + (high - low) * wave)));
      }
  return picture;
}

std::string encodePng(const Picture& picture) {
  std::string png;
  stbi_write_png_to_func(
      [](void* context, void* data, int size) {
        static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                                   static_cast<std::size_t>(size));
      },
      &png, picture.width, picture.height, picture.channels, picture.bytes.data(),
      picture.width * picture.channels);
  return png;
}

std::optional<Picture> decodePng(const std::string& png, int channels) {
  Picture picture;
  picture.channels = channels;
  int stored = 0;
  unsigned char* pixels = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png.data()),
                                                static_cast<int>(png.size()), &picture.width,
                                                &picture.height, &stored, channels);
  if (!pixels) return std::nullopt;
  picture.bytes.assign(pixels, pixels + picture.width * picture.height * channels);
  stbi_image_free(pixels);
  return picture;
}

// Each pixel the mean of a factor × factor block (a box filter).
Picture shrink(const Picture& picture, int factor) {
  Picture small{picture.width / factor, picture.height / factor, picture.channels, {}};
  for (int y = 0; y < small.height; ++y)
    for (int x = 0; x < small.width; ++x)
      for (int c = 0; c < picture.channels; ++c) {
        int sum = 0;
        for (int dy = 0; dy < factor; ++dy)
          for (int dx = 0; dx < factor; ++dx)
            sum += picture.at(x * factor + dx, y * factor + dy, c);
        small.bytes.push_back(
            static_cast<unsigned char>((sum + factor * factor / 2) / (factor * factor)));
      }
  return small;
}

class RealPixelsTest : public RealEngineTest, public ::testing::WithParamInterface<Crop> {};

// A channel that should read near 0 must not read near 255 (a small
// negative value wrapped around), nor drift far in any other way: shrunk
// back to the photo's size, the result stays within the tolerance of the
// photo in every channel of every pixel. The model's frame is left out: on
// some pictures it darkens the outermost 4 result pixels on every driver
// (lavapipe and SwiftShader alike), which says nothing about the driver.
TEST_P(RealPixelsTest, ResultShrunkBackMatchesThePhoto) {
  constexpr int tolerance = 64;
  constexpr int frame = 1;
  const Crop& crop = GetParam();
  Picture photo = paint(crop);
  auto answer = support::request(
      app->port(),
      support::uploadRequest({{"mode", "upscale"}}, {{"photo", "photo.png", encodePng(photo)}}));
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto result = decodePng(answer.body, photo.channels);
  ASSERT_TRUE(result) << "not a PNG";
  ASSERT_EQ(result->width, photo.width * 4);
  ASSERT_EQ(result->height, photo.height * 4);

  Picture back = shrink(*result, 4);
  int wrong = 0;
  int worst = 0;
  std::string first;
  for (int y = frame; y < photo.height - frame; ++y)
    for (int x = frame; x < photo.width - frame; ++x)
      for (int c = 0; c < photo.channels; ++c) {
        int difference = std::abs(back.at(x, y, c) - photo.at(x, y, c));
        worst = std::max(worst, difference);
        if (difference <= tolerance) continue;
        if (wrong++ == 0)
          first = "(" + std::to_string(x) + ", " + std::to_string(y) + ") channel " +
                  std::to_string(c) + ": " + std::to_string(photo.at(x, y, c)) + " became " +
                  std::to_string(back.at(x, y, c));
      }
  EXPECT_EQ(wrong, 0) << wrong << " channel values off by more than " << tolerance
                      << ", the first at " << first;
  std::cout << crop.name << ": largest difference " << worst << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Crops, RealPixelsTest,
    ::testing::Values(Crop{"DarkRed", 24, {{60, 150}, {0, 12}, {0, 14}}},
                      Crop{"NearBlack", 24, {{0, 18}, {0, 14}, {0, 20}}},
                      Crop{"SaturatedCyan", 24, {{0, 10}, {170, 255}, {180, 255}}},
                      Crop{"Grayscale", 24, {{40, 200}, {40, 200}, {40, 200}}, true},
                      Crop{"OpaqueRgba", 24, {{0, 16}, {20, 90}, {60, 170}, {255, 255}}}),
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
          auto reading = readBoard(statusOf(app->port()));
          return reading.stage == "Нейросеть" && reading.progress >= 0;
        },
        180s))
        << statusOf(app->port());
    engines = processesMentioning(app->tempDir().string());
    ASSERT_EQ(engines.size(), 1u) << "the running engine is not to be found";
  }
  // A killed child that is not reaped keeps its /proc entry, so this also
  // catches a zombie.
  EXPECT_TRUE(
      support::eventually([&] { return !fs::exists("/proc/" + std::to_string(engines[0])); }, 10s))
      << "the engine still runs after the client left";
  auto last = readBoard(statusOf(app->port()));
  EXPECT_EQ(last.stage, "Нейросеть");
  expectCleanedUp();
}

}  // namespace
