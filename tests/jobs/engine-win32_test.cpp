// The engine's command line on Windows where the folders have letters
// outside the ANSI code page and no short names to stand in for them (a
// volume that keeps none; folders that do not exist have none either, which
// is how these tests get there under Wine): the engine still reaches every
// file through its working folder, or the job is refused with a clear error.

#include <gtest/gtest.h>

#include "jobs/engine.h"
#include "platform/files.h"
#include "platform/win32.h"
#include "support/code_page.h"
#include "support/scratch.h"

namespace fs = std::filesystem;

namespace {

const fs::path nowhere = fs::path(L"C:\\") / fs::path(u8"Нет такой папки");

class EngineWithoutShortNames : public ::testing::Test {
 protected:
  void SetUp() override {
    if (support::fitsAnsiCodePage(nowhere))
      GTEST_SKIP() << "the ANSI code page " << GetACP() << " has Cyrillic letters";
  }
  void TearDown() override { setAppDir("."); }
};

TEST_F(EngineWithoutShortNames, FilesInTheEngineFolderAreHandedRelativeToIt) {
  setAppDir(nowhere / "app");
  fs::path job = engineDir() / "nalumir-1";
  auto command =
      engineCommand({.input = job / "input.png", .output = job / "result.png"}, EngineKind::gpu);
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(command->workDir, utf8(engineDir()));
  EXPECT_EQ(command->program, utf8(enginePath()));
  EXPECT_EQ(std::vector(command->args.begin(), command->args.begin() + 6),
            (std::vector<std::string>{"-i", "nalumir-1\\input.png", "-o", "nalumir-1\\result.png",
                                      "-m", "models"}));

  auto elsewhere = engineCommand({.input = nowhere / "photo.png", .output = job / "result.png"},
                                 EngineKind::gpu);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error(),
            "engine path " + utf8(nowhere / "photo.png") +
                ": letters outside the system's code page, and no short (8.3) name");
}

// A job's folder goes where the engine can be handed paths: the temporary
// folder when it can, else the engine's own folder.
TEST_F(EngineWithoutShortNames, AJobFolderGoesIntoTheEngineFolderWhenTheTempFolderCannotBeHanded) {
  support::ScratchDir app;
  fs::create_directories(app.path() / "engine");
  setAppDir(app.path());
  {
    auto inTemp = createEngineWorkDir("nalumir-");
    ASSERT_TRUE(inTemp) << inTemp.error();
    EXPECT_TRUE(fs::equivalent(inTemp->path().parent_path(), systemTempDir()));
  }
  support::EnvironmentOverride temp("TMP", utf8(nowhere));
  ASSERT_EQ(systemTempDir(), nowhere);
  auto inEngine = createEngineWorkDir("nalumir-");
  ASSERT_TRUE(inEngine) << inEngine.error();
  EXPECT_EQ(inEngine->path().parent_path(), engineDir());
  EXPECT_TRUE(utf8(inEngine->path().filename()).starts_with("nalumir-"));
}

}  // namespace
