// nalumir.exe under Windows (Wine in the tests), from an app folder and with
// a temporary folder under a user named "Иван Петров", with the Windows
// build of the fake engine: start-up, routes, the probe, an upload and its
// cancellation.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include "jobs/engine.h"
#include "jobs/multipart.h"
#include "platform/files.h"
#include "platform/win32.h"
#include "server/resources.h"
#include "support/app.h"
#include "support/code_page.h"
#include "support/http_client.h"
#include "support/pictures.h"
#include "support/scratch.h"

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

class WindowsApp : public support::AppSuite {
 protected:
  static std::string status() { return support::statusOf(app->port()); }
  // The board is given back just after the answer is written.
  static void expectCleanedUp() {
    EXPECT_TRUE(support::waitForIdleBoard(app->port()));
    EXPECT_TRUE(
        support::eventually([] { return support::entriesWithPrefix(app->tempDir(), "").empty(); }));
  }
  const std::string jpeg = support::makeJpeg(24, 16);
};

TEST_F(WindowsApp, RunsFromFoldersWithCyrillicLettersAndBlanks) {
  EXPECT_NE(utf8(folder->dir()).find("Иван Петров"), std::string::npos)
      << utf8(folder->dir()) << ": scripts/test-windows.sh sets the user's temporary folder";
  EXPECT_NE(utf8(app->tempDir()).find("Иван Петров"), std::string::npos);
}

TEST_F(WindowsApp, OpensTheBrowserThroughRundll32AtItsLoopbackUrl) {
  // Wine's launcher adds the root path's slash to the URL it hands on.
  std::string url = "http://127.0.0.1:" + std::to_string(app->port());
  EXPECT_TRUE(app->url() == url || app->url() == url + "/") << app->url();
  EXPECT_GE(app->openerDelay(), 300ms);
}

TEST_F(WindowsApp, RoutesAndTheIdleStatus) {
  struct Case {
    std::string target;
    std::string_view body;
    std::string contentType;
  };
  const std::string html = "text/html; charset=utf-8";
  const Case cases[] = {
      {"/", resources::labPage, html},
      {"/about", resources::productPage, html},
      {"/icon.png", resources::appIcon, "image/png"},
      {"/ICON.PNG", resources::labPage, html},
      {"/status?x=1", support::idleStatusJson, "application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto answer = support::get(app->port(), c.target);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-type"), c.contentType);
    EXPECT_TRUE(answer.body == c.body) << answer.body.size() << " bytes";
  }
  auto redirect = support::get(app->port(), "/up/../status");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.header("location"), "/status");
}

TEST_F(WindowsApp, ProbeListsTheFakeEnginesDevice) {
  folder->setEngineScript("print [0 Fake Vulkan Device]  queueC=0[1]\nprint [0 Other]\nresult\n");
  auto answer = support::get(app->port(), "/devices");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("content-type"), "application/json");
  EXPECT_EQ(answer.body, "[{\"id\":\"0\",\"name\":\"Fake Vulkan Device\"}]\n");
  expectCleanedUp();
}

TEST_F(WindowsApp, UploadAnswersTheEnginesPngAndTheBoardSaysDone) {
  folder->setEngineScript("print [0 Fake Device]\nprint 25.00%\nargs args.txt\nresult\n");
  auto answer =
      support::request(app->port(), support::uploadRequest({{"mode", "upscale-tta"}, {"gpu", "0"}},
                                                           {{"photo", "фото.JPG", jpeg}}));
  ASSERT_TRUE(support::isPngOfSize(answer, 96, 64));
  // Windows paths reach the engine whole, each argument apart, in a form
  // that it can read in the ANSI code page (the folders here have letters
  // outside Wine's default one).
  std::vector<std::string> args;
  std::istringstream text(support::readFile(folder->engineDir() / "args.txt"));
  for (std::string line; std::getline(text, line);) args.push_back(line);
  ASSERT_EQ(args.size(), 15u);
  EXPECT_EQ(
      std::vector(args.begin() + 6, args.end()),
      (std::vector<std::string>{"-n", "realesrgan-x4plus", "-s", "4", "-t", "0", "-x", "-g", "0"}));
  EXPECT_EQ(args[0] + args[2] + args[4], "-i-o-m");
  fs::path input = win32::widen(args[1]);
  fs::path output = win32::widen(args[3]);
  fs::path models = win32::widen(args[5]);
  for (const fs::path& path : {input, output, models})
    EXPECT_TRUE(support::fitsAnsiCodePage(path)) << utf8(path);
  EXPECT_EQ(input.filename(), "input.jpg");
  EXPECT_EQ(output, input.parent_path() / "result.png");
  EXPECT_TRUE(fs::equivalent(input.parent_path().parent_path().parent_path(), app->tempDir()))
      << utf8(input);
  EXPECT_TRUE(fs::equivalent(models, folder->engineDir() / "models")) << utf8(models);
  std::string board = status();
  EXPECT_NE(board.find(support::finishedJobTail()), std::string::npos) << board;
  expectCleanedUp();
}

// The real engine writes its result through the ANSI code page, which has
// none of the letters of "Иван Петров" in Wine's default locale: handed the
// folders as they are, it could not write there (the fake engine here reads
// its arguments as such a program does).
TEST_F(WindowsApp, AnEngineThatReadsItsArgumentsInTheAnsiCodePageReachesEveryFile) {
  folder->setEngineScript("print [0 Fake Device]\nansi\nmodels\nresult\n");
  EXPECT_EQ(support::get(app->port(), "/devices").body,
            "[{\"id\":\"0\",\"name\":\"Fake Device\"}]\n");
  auto answer = support::request(
      app->port(), support::uploadRequest({{"mode", "upscale"}}, {{"photo", "фото.jpeg", jpeg}}));
  EXPECT_TRUE(support::isPngOfSize(answer, 96, 64)) << answer.status << " " << answer.body;
  expectCleanedUp();
}

TEST_F(WindowsApp, ClosingTheConnectionEndsTheEngine) {
  folder->setEngineScript("pid engine.pid\nprint 1.00%\nsleep 60000\nresult\n");
  std::string text = support::requestText(
      support::uploadRequest({{"mode", "upscale"}}, {{"photo", "x.jpg", jpeg}}), app->port());
  {
    support::Connection client(app->port());
    client.send(text);
    ASSERT_TRUE(support::eventually([] { return status().find("1.00%") != std::string::npos; }));
  }
  auto pid = static_cast<DWORD>(std::stoul(support::readFile(folder->engineDir() / "engine.pid")));
  win32::Handle engine(OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (engine) {
    EXPECT_EQ(WaitForSingleObject(engine.get(), 5000), WAIT_OBJECT_0) << "engine still runs";
  }
  expectCleanedUp();
}

TEST_F(WindowsApp, MissingEngineNamesTheWindowsInstaller) {
  folder->removeEngine();
  auto devices = support::get(app->port(), "/devices");
  EXPECT_EQ(devices.status, 503);
  EXPECT_EQ(devices.body, "[]\n");
  auto answer = support::request(
      app->port(), support::uploadRequest({{"mode", "upscale"}}, {{"photo", "x.jpg", jpeg}}));
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, std::string(engineMissingMessage()) + "\n");
  expectCleanedUp();
}

// What a killed instance leaves in the temporary folder (a partial upload
// here) goes at the next start; a live instance's folder stays.
TEST(WindowsInstances, TheNextStartRemovesAKilledInstancesFolderAndNoLiveOne) {
  support::ScratchDir temp;
  support::AppFolder folder;
  support::RunningApp live(folder, temp.path());
  {
    support::RunningApp killed(folder, temp.path());
    support::Connection client(killed.port());
    client.send(support::halfSentUpload(killed.port(), 200000));
    ASSERT_TRUE(support::eventually([&] {
      return !support::entriesWithPrefix(temp.path(), spillFilePrefix).empty();
    })) << ::testing::PrintToString(support::entriesWithPrefix(temp.path(), ""));
    killed.kill();
  }
  auto topLevel = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(temp.path()))
      names.push_back(utf8(entry.path().filename()));
    return names;
  };
  const auto beforeNextStart = topLevel();
  EXPECT_EQ(beforeNextStart.size(), 2u) << ::testing::PrintToString(beforeNextStart);

  support::RunningApp next(folder, temp.path());
  EXPECT_TRUE(support::entriesWithPrefix(temp.path(), "").empty())
      << ::testing::PrintToString(support::entriesWithPrefix(temp.path(), ""));
  const auto afterNextStart = topLevel();
  EXPECT_EQ(afterNextStart.size(), 2u) << ::testing::PrintToString(afterNextStart);
  for (const auto& name : afterNextStart) EXPECT_TRUE(name.starts_with(instanceTempPrefix)) << name;
  // The live one's folder is one of them.
  EXPECT_EQ(std::count(afterNextStart.begin(), afterNextStart.end(), beforeNextStart[0]) +
                std::count(afterNextStart.begin(), afterNextStart.end(), beforeNextStart[1]),
            1);
}

}  // namespace
