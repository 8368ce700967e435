// POST "/up" against the executable with the fake engine: every refusal in
// the order of its checks, the engine's output on the board, cancellation,
// cleanup and the result's file answer.

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "http/multipart.h"
#include "jobs/device_choice.h"
#include "jobs/engine.h"
#include "jobs/upload.h"
#include "platform/engine_names.h"
#include "platform/files.h"
#include "support/app.h"
#include "support/children.h"
#include "support/http_client.h"
#include "support/photo_fixtures.h"
#include "support/pictures.h"
#include "support/scratch.h"

using namespace std::chrono_literals;
using support::FilePart;
namespace fs = std::filesystem;

namespace {

// A PNG header that claims a size and a little filler; enough for the size
// check, which reads nothing past the header.
std::string pngHeaderOfSize(std::uint32_t width, std::uint32_t height) {
  return fixtures::pngHead(width, height) + std::string(64, '\0');
}

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override { app.emplace(folder); }

  // The board is given back just after the answer is written, so a test
  // waits for that before its next upload.
  support::Answer send(const support::OutgoingRequest& request) {
    auto answer = support::request(app->port(), request);
    EXPECT_TRUE(support::waitForIdleBoard(app->port()));
    return answer;
  }
  support::Answer upload(std::vector<std::pair<std::string, std::string>> fields,
                         std::vector<FilePart> files) {
    return send(support::uploadRequest(fields, files));
  }
  support::Answer uploadPhoto(const std::string& name, const std::string& content,
                              const std::string& mode = "upscale") {
    return upload({{"mode", mode}}, {{"photo", name, content}});
  }
  // Nothing of any job is left in the temporary folder, and the board is
  // free. A connection that a test has just closed is cleaned up by its own
  // thread, a moment later.
  void expectCleanedUp() { EXPECT_TRUE(support::jobLeftNothing(*app)); }
  std::vector<std::string> engineArgs() {
    std::ifstream in(folder.engineDir() / "args.txt");
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }

  support::AppFolder folder;
  std::optional<support::RunningApp> app;
  const std::string jpeg = support::makeJpeg(24, 16);
};

struct Refusal {
  std::string name;
  std::function<support::OutgoingRequest()> request;
  int status;
  std::string_view message;
};

TEST_F(UploadTest, RefusalsInTheOrderOfTheirChecks) {
  auto form = [&](std::vector<std::pair<std::string, std::string>> fields,
                  std::vector<FilePart> files) {
    return [=] { return support::uploadRequest(fields, files); };
  };
  std::string text = "plain text, no picture";
  std::vector<Refusal> cases = {
      {"GET",
       [] {
         return support::OutgoingRequest{"GET", "/up", {}, {}};
       },
       405, postRequiredText},
      {"lower-case post",
       [] {
         return support::OutgoingRequest{"post", "/up", {}, "x"};
       },
       405, postRequiredText},
      {"not multipart",
       [] {
         return support::OutgoingRequest{"POST", "/up", {{"Content-Type", "text/plain"}}, "x"};
       },
       400, "request Content-Type isn't multipart/form-data"},
      {"no photo", form({{"mode", "upscale"}}, {}), 400, "http: no such file"},
      {"photo as a text field", form({{"photo", "x.jpg"}, {"mode", "upscale"}}, {}), 400,
       "http: no such file"},
      {"no dot", form({{"mode", "upscale"}}, {{"photo", "photo", jpeg}}), 400, notJpegOrPngText},
      {"webp", form({{"mode", "upscale"}}, {{"photo", "photo.webp", jpeg}}), 400, notJpegOrPngText},
      {"trailing blank", form({{"mode", "upscale"}}, {{"photo", "photo.png ", jpeg}}), 400,
       notJpegOrPngText},
      {"dot before a folder", form({{"mode", "upscale"}}, {{"photo", "a.png\\b", jpeg}}), 400,
       notJpegOrPngText},
      {"bad mode before size",
       form({{"mode", "denoise"}}, {{"photo", "big.png", pngHeaderOfSize(6001, 4000)}}), 400,
       unsupportedModeText},
      {"missing mode", form({}, {{"photo", "x.jpg", jpeg}}), 400, unsupportedModeText},
      {"text named png", form({{"mode", "upscale"}}, {{"photo", "x.png", text}}), 400,
       badPhotoText},
      {"truncated png",
       form({{"mode", "upscale"}}, {{"photo", "x.png", pngHeaderOfSize(10, 10).substr(0, 20)}}),
       400, badPhotoText},
      {"over 24 MP", form({{"mode", "upscale"}}, {{"photo", "x.png", pngHeaderOfSize(6001, 4000)}}),
       400, badPhotoText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = send(c.request());
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, std::string(c.message) + "\n");
    EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer.header("x-content-type-options"), "nosniff");
    expectCleanedUp();
  }
  // Refusals after the form is in leave the board as the job's start set it.
  EXPECT_NE(
      support::statusOf(app->port()).find("\"stage\":\"Подготовка\",\"status\":\"Загрузка файла\""),
      std::string::npos);
}

TEST_F(UploadTest, MissingEngineIsJudgedAfterTheExtensionAndBeforeTheMode) {
  folder.removeEngine();
  const std::string missing = std::string(engineMissingMessage()) + "\n";
  EXPECT_EQ(uploadPhoto("x.jpg", jpeg).body, missing);
  EXPECT_EQ(uploadPhoto("x.jpg", jpeg, "nonsense").status, 503);
  EXPECT_EQ(uploadPhoto("x.gif", jpeg).body, "Use JPG or PNG\n");
  expectCleanedUp();
}

TEST_F(UploadTest, SuccessAnswersThePngAndTheBoardSaysDone) {
  folder.setEngineScript("print [0 Fake Device]\nprint 25.00%\nprint 75,5%\nresult\n");
  auto answer = uploadPhoto("PHOTO.JPG", jpeg);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.header("content-type"), "image/png");
  EXPECT_EQ(answer.header("accept-ranges"), "bytes");
  EXPECT_TRUE(answer.header("last-modified").ends_with(" GMT"));
  EXPECT_EQ(answer.header("content-length"), std::to_string(answer.body.size()));
  ASSERT_GT(answer.body.size(), 24u);
  // The PNG's own header: 96 × 64, four times the photo.
  auto readBig = [&](std::size_t at) {
    return (static_cast<unsigned char>(answer.body[at]) << 24) |
           (static_cast<unsigned char>(answer.body[at + 1]) << 16) |
           (static_cast<unsigned char>(answer.body[at + 2]) << 8) |
           static_cast<unsigned char>(answer.body[at + 3]);
  };
  EXPECT_EQ(readBig(16), 96u);
  EXPECT_EQ(readBig(20), 64u);
  std::string status = support::statusOf(app->port());
  EXPECT_NE(status.find("\"logs\":[\"Запуск GPU auto, фрагмент 0\",\"[0 Fake "
                        "Device]\",\"25.00%\",\"75,5%\",\"Готово\"]"),
            std::string::npos)
      << status;
  EXPECT_NE(status.find(support::finishedJobTail()), std::string::npos) << status;
  expectCleanedUp();
}

// The last name of a path the engine was handed, in either separator.
std::string fileName(const std::string& path) {
  return path.substr(path.find_last_of("/\\") + 1);
}

TEST_F(UploadTest, EngineCommandLine) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string target;
    std::vector<std::string> tail;  // after "-t"
  };
  // The rules from field to argument are tested as a table in
  // engine_test; here, the fields reach them through the form and the query.
  const Case cases[] = {
      {{{"mode", "upscale"}, {"gpu", "auto"}}, "/up", {"0"}},
      {{{"mode", "upscale-tta"}, {"gpu", "2"}, {"tile", "256"}}, "/up", {"256", "-x", "-g", "2"}},
      {{{"mode", "upscale"}, {"tile", "512"}, {"gpu", "64"}}, "/up", {"0"}},
      {{{"mode", "upscale"}, {"gpu", "3"}, {"gpu", "4"}}, "/up", {"0", "-g", "3"}},
      // The URL's query comes before the form's fields.
      {{{"mode", "upscale"}, {"gpu", "3"}},
       "/up?gpu=7&tile=128&mode=upscale-tta",
       {"128", "-x", "-g", "7"}},
  };
  folder.setEngineScript("args args.txt\nresult\n");
  for (const auto& c : cases) {
    auto answer = send(support::uploadRequest(c.fields, {{"photo", "x.jpg", jpeg}}, c.target));
    ASSERT_EQ(answer.status, 200) << answer.body;
    auto args = engineArgs();
    ASSERT_GE(args.size(), 12u);
    EXPECT_EQ(args[0], "-i");
    EXPECT_EQ(fileName(args[1]), "input.jpg");
    EXPECT_EQ(args[2], "-o");
    EXPECT_EQ(fileName(args[3]), "result.png");
    EXPECT_EQ(args[4], "-m");
    EXPECT_EQ(args[5], utf8(ansiPath(folder.engineDir() / "models").value()));
    EXPECT_EQ(std::vector<std::string>(args.begin() + 6, args.begin() + 11),
              (std::vector<std::string>{"-n", "realesrgan-x4plus", "-s", "4", "-t"}));
    EXPECT_EQ(std::vector<std::string>(args.begin() + 11, args.end()), c.tail);
  }
}

// Our engine, chosen by gpu=cpu or by auto on a machine without a GPU: its
// program beside the executable with the real engine's arguments but "-g",
// each path in full, and the board saying which device runs and why.
TEST_F(UploadTest, OurEngineRunsForTheProcessorAndForAutoWithoutAGpu) {
  folder.addCpuEngine();
  folder.addGpuCheck();
  folder.setCpuEngineScript("args args.txt\nprint 50.00%\nresult\n");
  folder.setEngineScript("args args.txt\nresult\n");
  const std::string ours =
      "Запуск на процессоре (" + coresText(std::thread::hardware_concurrency()) + "), фрагмент ";
  struct Case {
    const char* what;
    std::string gpu;
    std::string check;  // the device check's script
    std::vector<std::string> logs;
    bool oursRan;
  };
  const Case cases[] = {
      {"cpu", "cpu", "print device discrete Fake GPU\nprint end\n", {ours + "64", "50.00%"}, true},
      {"auto, only a software device",
       "auto",
       "print device cpu llvmpipe\nprint end\n",
       {"Авто: видеокарта для Vulkan не найдена, работает процессор", ours + "64", "50.00%"},
       true},
      {"auto, a check that fails",
       "auto",
       "exit 1\n",
       {"Авто: видеокарта для Vulkan не найдена, работает процессор", ours + "64", "50.00%"},
       true},
      {"auto, a GPU",
       "auto",
       "print device discrete Fake GPU\nprint end\n",
       {"Авто: найдена видеокарта Fake GPU, работает движок Vulkan",
        "Запуск GPU auto, фрагмент 64"},
       false},
      {"a device",
       "1",
       "print device cpu llvmpipe\nprint end\n",
       {"Запуск GPU 1, фрагмент 64"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(folder.dir() / "args.txt");
    fs::remove(folder.engineDir() / "args.txt");
    folder.setGpuCheckScript(c.check);
    auto answer = upload({{"mode", "upscale-tta"}, {"gpu", c.gpu}, {"tile", "64"}},
                         {{"photo", "x.jpg", jpeg}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    std::string logs = "\"logs\":[";
    for (const std::string& line : c.logs) logs += "\"" + line + "\",";
    std::string status = support::statusOf(app->port());
    EXPECT_NE(status.find(logs + "\"Готово\"]"), std::string::npos) << status;
    EXPECT_EQ(fs::exists(folder.dir() / "args.txt"), c.oursRan);
    EXPECT_EQ(fs::exists(folder.engineDir() / "args.txt"), !c.oursRan);
    if (!c.oursRan) continue;
    std::vector<std::string> args;
    std::ifstream in(folder.dir() / "args.txt");
    for (std::string line; std::getline(in, line);) args.push_back(line);
    ASSERT_EQ(args.size(), 13u);
    EXPECT_EQ(fileName(args[1]), "input.jpg");
    EXPECT_TRUE(fs::path(args[1]).is_absolute()) << args[1];
    EXPECT_EQ(args[5], utf8(fs::absolute(folder.engineDir() / "models")));
    EXPECT_EQ(std::vector<std::string>(args.begin() + 6, args.end()),
              (std::vector<std::string>{"-n", "realesrgan-x4plus", "-s", "4", "-t", "64", "-x"}));
  }
  expectCleanedUp();
}

TEST_F(UploadTest, EachEngineIsLookedForWhereItLives) {
  const std::string installer = std::string(engineMissingMessage()) + "\n";
  auto withGpu = [&](std::string gpu) {
    return upload({{"mode", "upscale"}, {"gpu", gpu}}, {{"photo", "x.jpg", jpeg}});
  };
  auto answer = withGpu("cpu");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, std::string("Движок для процессора не установлен: нет ") +
                             cpuEngineFileName + " рядом с программой.\n");
  folder.addCpuEngine();
  fs::remove(folder.engineDir() / "models" / "realesrgan-x4plus.param");
  answer = withGpu("cpu");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, installer) << "the installer brings the model";
  folder.addCpuEngine();
  folder.removeEngine();
  EXPECT_EQ(withGpu("0").body, installer);
  // Auto takes the engine that is there, and says so.
  answer = withGpu("auto");
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_NE(support::statusOf(app->port())
                .find("\"Авто: движок для видеокарты не установлен, работает процессор\""),
            std::string::npos);
  expectCleanedUp();
}

TEST_F(UploadTest, EngineRunsWithTheVulkanLayerBesideTheExecutable) {
  if (*engineLayerName == '\0') GTEST_SKIP() << "no layer on this platform";
  folder.setEngineScript("env VK_LAYER_PATH\nenv VK_INSTANCE_LAYERS\nexit 1\n");
  auto inherited = [](const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(name) + "=" + value : std::string(name) + " unset";
  };
  auto answer = uploadPhoto("x.jpg", jpeg);
  EXPECT_EQ(answer.body, "exit status 1\n" + inherited("VK_LAYER_PATH") + "\n" +
                             inherited("VK_INSTANCE_LAYERS") + "\n")
      << "without the layer the engine gets the environment as it is";

  fs::path layerDir = folder.dir() / engineLayerFolder;
  fs::create_directory(layerDir);
  support::writeFile(layerDir / (std::string(engineLayerName) + ".json"), "{}");
  answer = uploadPhoto("x.jpg", jpeg);
  EXPECT_EQ(answer.body, "exit status 1\nVK_LAYER_PATH=" + utf8(fs::canonical(layerDir)) +
                             "\nVK_INSTANCE_LAYERS=" + engineLayerName + "\n");
}

TEST_F(UploadTest, UploadNameDecidesTheInputName) {
  folder.setEngineScript("args args.txt\nexit 1\n");
  const std::pair<std::string, std::string> cases[] = {
      {"PHOTO.JPG", "input.jpg"},
      {"photo.jpeg", "input.jpeg"},
      {"archive.tar.png", "input.png"},
      {"C:\\Users\\me\\shot.Png", "input.png"},
  };
  for (const auto& [name, input] : cases) {
    std::string content = input.ends_with(".png") ? support::makePng(4, 4) : jpeg;
    // A PNG under a .jpg name passes too: the content decides the format.
    EXPECT_EQ(uploadPhoto(name, content).status, 500);
    EXPECT_EQ(fileName(engineArgs().at(1)), input) << name;
  }
  EXPECT_EQ(uploadPhoto("x.jpg", support::makePng(4, 4)).status, 500);
}

TEST_F(UploadTest, SizeLimitIsInclusive) {
  folder.setEngineScript("exit 3\n");
  // A whole grey picture of 24 MP: 24 MB of rows, deflated.
  std::string rows(std::size_t{6001} * 4000, '\0');
  EXPECT_EQ(uploadPhoto("x.png", fixtures::pngWith(6000, 4000, 8, 0, {}, rows)).body,
            "exit status 3\n\n");
  EXPECT_EQ(uploadPhoto("x.png", pngHeaderOfSize(4000, 6001)).body,
            std::string(badPhotoText) + "\n");
}

TEST_F(UploadTest, EngineFailureAnswersItsExitAndLast30Lines) {
  std::string script;
  for (int i = 1; i <= 45; ++i) script += "print line " + std::to_string(i) + "\n";
  script += "exit 2\n";
  folder.setEngineScript(script);
  auto answer = uploadPhoto("x.jpg", jpeg);
  std::string expected = "exit status 2\n";
  for (int i = 16; i <= 45; ++i) expected += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, expected);
  // The board keeps the job's newest 80 lines: the start line and all 45.
  std::string status = support::statusOf(app->port());
  EXPECT_NE(status.find("\"logs\":[\"Запуск GPU auto, фрагмент 0\",\"line 1\""), std::string::npos);
  EXPECT_NE(status.find("\"stage\":\"Нейросеть\",\"status\":\"line 45\""), std::string::npos)
      << status;
  expectCleanedUp();
}

TEST_F(UploadTest, EngineFailureKinds) {
  struct Case {
    std::string script;
    std::string body;
  };
  const Case cases[] = {
      {"exit 1\n", "exit status 1\n\n"},
      {"print only\ncrash\n", support::abortedEnd + "\nonly\n"},
      // Bare carriage returns end lines too; empty lines are skipped.
      {"raw 10.00%\\r20.00%\\r\\n  \\n\\tlast\nexit 4\n", "exit status 4\n10.00%\n20.00%\nlast\n"},
      {"raw no line break at the end\nexit 5\n", "exit status 5\nno line break at the end\n"},
  };
  for (const auto& c : cases) {
    folder.setEngineScript(c.script);
    auto answer = uploadPhoto("x.jpg", jpeg);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, c.body);
  }
  expectCleanedUp();
}

TEST_F(UploadTest, EngineThatCannotStart) {
  support::makeUnstartable(folder.engineDir() / engineFileName);
  auto answer = uploadPhoto("x.jpg", jpeg);
  EXPECT_EQ(answer.status, 500);
  EXPECT_NE(answer.body.find(engineFileName), std::string::npos) << answer.body;
  EXPECT_NE(support::statusOf(app->port())
                .find("\"stage\":\"Нейросеть\",\"status\":\"Запуск GPU auto, фрагмент 0\""),
            std::string::npos);
  expectCleanedUp();
}

TEST_F(UploadTest, EngineThatWritesNoResultIsNoSuccess) {
  folder.setEngineScript("print 50.00%\nexit 0\n");
  auto answer = uploadPhoto("x.jpg", jpeg);
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body, std::string(noResultText) + "\n50.00%\n");
  std::string status = support::statusOf(app->port());
  EXPECT_NE(status.find("\"progress\":50,\"stage\":\"Нейросеть\",\"status\":\"50.00%\""),
            std::string::npos)
      << status;
  expectCleanedUp();
}

TEST_F(UploadTest, The81stLineDropsTheFirst) {
  std::string script;
  for (int i = 1; i <= 80; ++i) script += "print line " + std::to_string(i) + "\n";
  script += "exit 1\n";
  folder.setEngineScript(script);
  uploadPhoto("x.jpg", jpeg);
  std::string status = support::statusOf(app->port());
  // 81 lines in all with the start line: the start line went, line 1 leads.
  EXPECT_NE(status.find("\"logs\":[\"line 1\","), std::string::npos) << status;
  EXPECT_NE(status.find("\"line 80\"]"), std::string::npos);
}

TEST_F(UploadTest, LongLineWithoutBreakIsCutAndTheEngineDrained) {
  folder.setEngineScript("long 300000\nprint \\nafter\nexit 6\n");
  auto answer = uploadPhoto("x.jpg", jpeg);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "exit status 6\n" + std::string(65536, 'x') + "\nafter\n");
}

TEST_F(UploadTest, WhileAJobRunsStatusAnswersAndASecondUploadIsRefusedUnread) {
  folder.setEngineScript("print 12.5%\nsleep 1500\nresult\n");
  std::thread job([&] { EXPECT_EQ(uploadPhoto("x.jpg", jpeg).status, 200); });
  ASSERT_TRUE(support::eventually(
      [&] { return support::statusOf(app->port()).find("12.5%") != std::string::npos; }));
  std::string during = support::statusOf(app->port());
  EXPECT_NE(during.find("{\"busy\":true"), std::string::npos);
  EXPECT_NE(during.find("\"progress\":12.5,\"stage\":\"Нейросеть\""), std::string::npos) << during;

  // Headers only, with a body promised that never comes: the answer must
  // not wait for it.
  support::Connection second(app->port());
  second.send(support::uploadHead(app->port(), "Content-Length: 100000000"));
  auto refused = second.receive();
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, std::string(busyText) + "\n");
  EXPECT_EQ(support::get(app->port(), "/up").status, 405);
  job.join();
  expectCleanedUp();
}

// The board belongs to a job that can run: an upload whose body stalls holds
// its own connection and nothing else, and the board shows no job meanwhile.
TEST_F(UploadTest, AStalledUploadHoldsNoLock) {
  folder.setEngineScript("result\n");
  support::Connection stalled(app->port());
  stalled.send(support::halfSentUpload(app->port(), 200));
  ASSERT_TRUE(support::eventually(
      [&] { return !support::entriesWithPrefix(app->tempDir(), spillFilePrefix).empty(); }));
  EXPECT_EQ(support::statusOf(app->port()), support::idleStatusJson);

  auto answer = uploadPhoto("x.jpg", jpeg);
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_NE(support::statusOf(app->port()).find("\"stage\":\"Готово\""), std::string::npos);
  stalled.close();
  expectCleanedUp();
}

// A client that reads nothing of its answer holds that answer and nothing
// else: the board is free as soon as the result is ready, the next upload
// runs meanwhile, and the answer's folder goes when the client does.
TEST_F(UploadTest, AClientThatReadsNothingHoldsOnlyItsAnswer) {
  folder.setEngineScript("result\n");
  // Noise, so that the result (some 9 MB) cannot be deflated into what the
  // sockets' buffers take: its answer stops moving.
  constexpr std::uint32_t side = 1280;
  std::mt19937 noise(7);
  std::string rows;
  for (std::uint32_t y = 0; y < side; ++y) {
    rows += '\0';
    for (std::uint32_t i = 0; i < side * 3; ++i) rows += static_cast<char>(noise());
  }
  std::string photo = fixtures::pngWith(side, side, 8, 2, {}, rows);
  support::Connection idle(app->port());
  idle.send(support::requestText(
      support::uploadRequest({{"mode", "upscale"}}, {{"photo", "noise.png", photo}}), app->port()));
  ASSERT_TRUE(support::eventually(
      [&] {
        return support::statusOf(app->port()).find(support::finishedJobTail()) != std::string::npos;
      },
      60s))
      << support::statusOf(app->port());
  ASSERT_TRUE(support::waitForIdleBoard(app->port()));
  auto folders = [&] { return support::entriesWithPrefix(app->tempDir(), jobFolderPrefix).size(); };
  auto answerFolder = support::entriesWithPrefix(app->tempDir(), jobFolderPrefix);
  ASSERT_EQ(answerFolder.size(), 1u);
  EXPECT_EQ(support::entriesWithPrefix(app->tempDir() / answerFolder[0], ""),
            std::vector<std::string>{"result.png"})
      << "the unread answer keeps its result, and only that";
  EXPECT_EQ(support::entriesWithPrefix(app->tempDir(), spillFilePrefix).size(), 0u);

  auto next = uploadPhoto("x.jpg", jpeg);
  EXPECT_TRUE(support::isPngOfSize(next, 96, 64)) << next.body;
  EXPECT_EQ(folders(), 1u) << "the unread answer is still waiting";
  idle.close();
  expectCleanedUp();
}

TEST_F(UploadTest, ClosingTheConnectionKillsTheEngine) {
  folder.setEngineScript("pid engine.pid\nprint 1.00%\nsleep 60000\nresult\n");
  std::string text = support::requestText(
      support::uploadRequest({{"mode", "upscale"}}, {{"photo", "x.jpg", jpeg}}), app->port());
  {
    support::Connection client(app->port());
    client.send(text);
    ASSERT_TRUE(support::eventually(
        [&] { return support::statusOf(app->port()).find("1.00%") != std::string::npos; }));
  }
  int pid = std::stoi(support::readFile(folder.engineDir() / "engine.pid"));
  EXPECT_TRUE(support::eventually([&] { return !support::running(pid); }, 2s))
      << "engine still runs";
  expectCleanedUp();
}

// A chunked body, which declares no length, streamed one byte past `limit`.
support::Answer streamBodyOverLimit(std::uint16_t port, std::uint64_t limit) {
  support::Connection client(port);
  client.send(support::uploadHead(port, "Transfer-Encoding: chunked"));
  auto chunk = [](std::string_view bytes) {
    std::ostringstream size;
    size << std::hex << bytes.size();
    return size.str() + "\r\n" + std::string(bytes) + "\r\n";
  };
  client.send(chunk(support::photoPartHead));
  std::string filler(1 << 20, 'z');
  std::uint64_t left = limit + 1 - support::photoPartHead.size();
  try {
    while (left > 0) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, filler.size()));
      client.send(chunk(std::string_view(filler).substr(0, n)));
      left -= n;
    }
  } catch (...) {
    // The server may stop reading once it has refused.
  }
  return client.receive();
}

// Declares one byte more than `limit` and sends none of the body: the answer
// must come all the same, since nothing of such a body is taken in.
support::Answer declareBodyOverLimit(std::uint16_t port, std::uint64_t limit) {
  support::Connection client(port);
  client.send(support::uploadHead(port, "Content-Length: " + std::to_string(limit + 1)));
  if (!client.answersWithin(10s)) return {};
  return client.receive();
}

// The test build's lowered limit shows the behaviour; the shipped executable
// proves the real 150 MiB.
TEST(UploadLimit, BodyOverTheLimitIsRefusedAndTheConnectionClosed) {
  struct Case {
    fs::path exe;
    std::uint64_t limit;
    support::Answer (*send)(std::uint16_t, std::uint64_t);
  };
  for (const Case& c : {Case{support::quickLimitsExe, 1 << 20, declareBodyOverLimit},
                        Case{support::quickLimitsExe, 1 << 20, streamBodyOverLimit},
                        Case{support::shippedExe, 157286400, declareBodyOverLimit},
                        Case{support::shippedExe, 157286400, streamBodyOverLimit}}) {
    SCOPED_TRACE(std::to_string(c.limit) +
                 (c.send == declareBodyOverLimit ? " declared" : " streamed"));
    support::AppFolder folder(true, c.exe);
    support::RunningApp app(folder);
    auto answer = c.send(app.port(), c.limit);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, "http: request body too large\n");
    EXPECT_TRUE(answer.closed);
    if (c.send == declareBodyOverLimit) {
      EXPECT_TRUE(support::entriesWithPrefix(app.tempDir(), "").empty()) << "a byte was stored";
    }
    // A form that never came took no board.
    EXPECT_EQ(support::statusOf(app.port()), support::idleStatusJson);
    EXPECT_TRUE(
        support::eventually([&] { return support::entriesWithPrefix(app.tempDir(), "").empty(); }));
  }
}

TEST(UploadLimit, BodyOfExactlyTheLimitIsRead) {
  support::AppFolder folder(true, support::quickLimitsExe);
  support::RunningApp app(folder);
  auto jpeg = support::makeJpeg(24, 16);
  auto request = support::uploadRequest({{"mode", "upscale"}}, {{"photo", "x.jpg", jpeg}});
  // Padding in the preamble brings the body to the limit exactly.
  request.body.insert(0, std::string((1 << 20) - request.body.size() - 2, 'p') + "\r\n");
  auto answer = support::request(app.port(), request);
  EXPECT_EQ(answer.status, 200) << answer.body;
}

// An upload's answer is its result: a "Range" on it is no reason to lose
// the rest (ranges of a file served to a GET are serve_file_test's).
TEST_F(UploadTest, RangeOnAnUploadIsIgnored) {
  folder.setEngineScript("result\n");
  auto upload = support::uploadRequest({{"mode", "upscale"}}, {{"photo", "x.jpg", jpeg}});
  auto whole = send(upload);
  ASSERT_TRUE(support::isPngOfSize(whole, 96, 64));
  for (const char* range :
       {"bytes=0-7", "bytes=0-99", "bytes=-4", "bytes=10-", "bytes=99999999-", "bytes=0-1,4-5"}) {
    SCOPED_TRACE(range);
    auto ranged = upload;
    ranged.headers.push_back({"Range", range});
    auto answer = send(ranged);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-range"), "");
    EXPECT_EQ(answer.header("content-type"), "image/png");
    EXPECT_EQ(answer.body, whole.body);
  }
}

// A client that posts its next photo the moment its answer is complete finds
// the board free and no folder of the last job, whatever that answer was.
TEST_F(UploadTest, BackToBackUploadsOnKeepAliveConnectionsFindTheBoardFree) {
  struct Turn {
    std::string name;
    support::OutgoingRequest request;
    int status;
  };
  const Turn turns[] = {
      {"result", support::uploadRequest({{"mode", "upscale"}}, {{"photo", "x.jpg", jpeg}}), 200},
      {"extension", support::uploadRequest({{"mode", "upscale"}}, {{"photo", "x.gif", jpeg}}), 400},
      {"mode", support::uploadRequest({{"mode", "none"}}, {{"photo", "x.png", jpeg}}), 400},
  };
  // Two connections taking turns, as a page and a script might.
  support::Connection first(app->port()), second(app->port());
  for (int i = 0; i < 24; ++i) {
    const Turn& turn = turns[i % 3];
    SCOPED_TRACE(turn.name + " #" + std::to_string(i));
    support::Connection& client = i % 2 ? second : first;
    client.send(support::requestText(turn.request, app->port()));
    auto answer = client.receive();
    EXPECT_EQ(answer.status, turn.status) << answer.body;
    EXPECT_FALSE(answer.closed);
    EXPECT_TRUE(support::entriesWithPrefix(app->tempDir(), jobFolderPrefix).empty());
  }
}

}  // namespace
