// nalumir.exe under Windows (Wine in the tests), from an app folder and with
// a temporary folder under a user named "Иван Петров", with the Windows
// build of the fake engine: the probe, an upload and its cancellation, the
// paths the engine is handed. The routes, the browser launch and what a killed
// instance leaves are app_test's and lifetime_test's, on both platforms.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "engine_contract/engine_request.h"
#include "jobs/engine.h"
#include "platform/files.h"
#include "platform/win32.h"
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
  static void expectCleanedUp() { EXPECT_TRUE(support::jobLeftNothing(*app)); }
  const std::string jpeg = support::makeJpeg(24, 16);
};

TEST_F(WindowsApp, RunsFromFoldersWithCyrillicLettersAndBlanks) {
  EXPECT_NE(utf8(folder->dir()).find("Иван Петров"), std::string::npos)
      << utf8(folder->dir()) << ": scripts/test-windows.sh sets the user's temporary folder";
  EXPECT_NE(utf8(app->tempDir()).find("Иван Петров"), std::string::npos);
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
  auto request = parseEngineArguments(args);
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(engineArguments(*request), args) << "in the order of the contract";
  EXPECT_TRUE(*request == (EngineRequest{.input = request->input,
                                         .output = request->output,
                                         .models = request->models,
                                         .tta = true,
                                         .gpu = "0"}));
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

}  // namespace
