// The real Windows engine under Wine (NALUMIR_REAL_ENGINE names its folder,
// as a Windows path; skipped without it), run by nalumir.exe from an app
// folder and with a temporary folder under the user "Иван Петров": the probe
// lists the CPU device, an upload answers the photo four times larger and
// leaves the board at "Готово", also from a tool folder with Chinese letters,
// the pixels match the photo's (with the host's Vulkan layer that
// scripts/test-windows.sh enables for Wine, which sets NALUMIR_CHECK_PIXELS),
// and a dropped connection ends the engine. scripts/test-windows.sh runs them
// with Wine in a Western and in a Russian locale, whose ANSI code pages hold
// none and all of the Cyrillic letters.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "jobs/upload.h"
#include "platform/engine_names.h"
#include "platform/files.h"
#include "platform/win32.h"
#include "real_engine/photos.h"
#include "real_engine/pixels.h"
#include "support/app.h"
#include "support/children.h"
#include "support/http_client.h"
#include "support/pictures.h"
#include "support/scratch.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const fs::path engineName = engineFileName;  // plain ASCII

class RealWindowsEngine : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  // Starts the tool from an app folder in `within` under the scratch folder,
  // with the installed engine.
  void start(const fs::path& within) {
    wchar_t engine[MAX_PATH];
    DWORD length = GetEnvironmentVariableW(L"NALUMIR_REAL_ENGINE", engine, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) GTEST_SKIP() << "NALUMIR_REAL_ENGINE is not set";
    fs::path installed(std::wstring(engine, length));
    if (!fs::exists(installed / engineName))
      GTEST_SKIP() << "no engine in " << utf8(installed)
                   << " (scripts/install-engine.sh --windows puts it there)";
    folder.emplace(false, support::shippedExe, within);
    ASSERT_NE(utf8(folder->dir()).find("Иван Петров"), std::string::npos)
        << "scripts/test-windows.sh sets the user's temporary folder";
    fs::copy(installed, folder->engineDir(), fs::copy_options::recursive);
    app.emplace(*folder);
  }

  void expectCleanedUp() {
    EXPECT_TRUE(support::waitForIdleBoard(app->port()));
    EXPECT_TRUE(support::eventually(
        [&] { return support::entriesWithPrefix(app->tempDir(), jobFolderPrefix).empty(); }));
  }

  std::optional<support::AppFolder> folder;
  std::optional<support::RunningApp> app;
};

TEST_F(RealWindowsEngine, ProbeListsTheCpuDevice) {
  auto answer = support::get(app->port(), "/devices");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("content-type"), "application/json");
  EXPECT_TRUE(answer.body.starts_with("[{\"id\":\"0\",\"name\":\"llvmpipe")) << answer.body;
  expectCleanedUp();
}

TEST_F(RealWindowsEngine, UploadAnswersTheImageFourTimesLargerAndTheBoardSaysDone) {
  auto started = std::chrono::steady_clock::now();
  auto answer = support::request(
      app->port(), support::uploadRequest({{"mode", "upscale"}, {"tile", "32"}},
                                          {{"photo", "фото.jpg", support::makeJpeg(16, 16)}}));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  ASSERT_TRUE(support::isPngOfSize(answer, 64, 64));
  std::string board = support::statusOf(app->port());
  EXPECT_NE(board.find(support::finishedJobTail()), std::string::npos) << board;
  EXPECT_NE(board.find("llvmpipe"), std::string::npos) << board;
  std::cout << "job under Wine: " << took.count() << " ms\n";
  expectCleanedUp();
}

// A tool folder whose letters no code page of a Russian or Western system
// holds: the engine, its models and its working folder are all in it.
class RealWindowsEngineInChineseFolder : public RealWindowsEngine {
 protected:
  void SetUp() override { start(fs::path(u8"工具 李明")); }
};

TEST_F(RealWindowsEngineInChineseFolder, UploadAnswersTheImageFourTimesLarger) {
  auto answer = support::request(
      app->port(), support::uploadRequest({{"mode", "upscale"}, {"tile", "32"}},
                                          {{"photo", "photo.png", support::makePng(16, 16)}}));
  EXPECT_TRUE(support::isPngOfSize(answer, 64, 64)) << answer.status << " " << answer.body;
  expectCleanedUp();
}

class RealWindowsPixels : public RealWindowsEngine, public ::testing::WithParamInterface<Crop> {
 protected:
  void SetUp() override {
    wchar_t flag[8];
    if (GetEnvironmentVariableW(L"NALUMIR_CHECK_PIXELS", flag, 8) == 0)
      GTEST_SKIP() << "no Vulkan layer for lavapipe: NALUMIR_CHECK_PIXELS is not set";
    RealWindowsEngine::SetUp();
  }
};

TEST_P(RealWindowsPixels, ResultShrunkBackMatchesThePhoto) {
  expectUploadedCropComesBackRight(app->port(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Crops, RealWindowsPixels, ::testing::ValuesIn(pixelCrops),
                         [](const auto& test) { return test.param.name; });

class RealWindowsPhotos : public RealWindowsEngine,
                          public ::testing::WithParamInterface<PhotoRow> {};

TEST_P(RealWindowsPhotos, ComesBackAsABrowserShowsItWithItsMetadata) {
  wchar_t flag[8];
  bool checkPixels = GetEnvironmentVariableW(L"NALUMIR_CHECK_PIXELS", flag, 8) != 0;
  expectPhotoComesBackRight(app->port(), GetParam(), checkPixels);
  expectCleanedUp();
}

INSTANTIATE_TEST_SUITE_P(Photos, RealWindowsPhotos, ::testing::ValuesIn(photoRows()),
                         [](const auto& test) { return test.param.name; });

TEST_F(RealWindowsEngine, DroppingTheConnectionMidRunEndsTheEngine) {
  // Small tiles make several of them, so the run outlasts the first figure.
  auto upload = support::uploadRequest({{"mode", "upscale"}, {"tile", "32"}},
                                       {{"photo", "photo.jpg", support::makeJpeg(64, 64)}});
  std::vector<int> engines;
  {
    support::Connection client(app->port());
    client.send(support::requestText(upload, app->port()));
    ASSERT_TRUE(support::eventually(
        [&] {
          std::string board = support::statusOf(app->port());
          return board.find("\"stage\":\"Нейросеть\"") != std::string::npos &&
                 board.find("\"progress\":-1") == std::string::npos;
        },
        180s))
        << support::statusOf(app->port());
    engines = support::processesMentioning(utf8(folder->engineDir()));
    ASSERT_EQ(engines.size(), 1u) << "the running engine is not to be found";
  }
  EXPECT_TRUE(support::eventually(
      [&] { return support::processesMentioning(utf8(folder->engineDir())).empty(); }, 10s))
      << "the engine still runs after the client left";
  expectCleanedUp();
}

}  // namespace
