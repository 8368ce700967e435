// "/devices" in-process, against the scripted fake engine.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <stb_image.h>

#include "engine_contract/engine_request.h"
#include "fake_engine/fake_script.h"
#include "jobs/device_choice.h"
#include "jobs/engine.h"
#include "jobs/limits.h"
#include "jobs/probe.h"
#include "platform/engine_names.h"
#include "platform/files.h"
#include "support/app.h"
#include "support/app_folder.h"
#include "support/handler_fakes.h"
#include "support/scratch.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A path as the engine is handed it: a form it can open (Windows: in the
// ANSI code page).
std::string engineSees(const fs::path& path) {
  return utf8(ansiPath(path).value());
}

using support::FakeRequest;
using FakeResponse = support::RecordedResponse;

// An app folder with the fake engine in place, and a temporary folder of
// the test's own, so that leftover probe folders show.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setAppDir(app.path());
    fs::create_directories(modelsDir());
    fs::copy_file(FAKE_ENGINE, enginePath());
    tmpdir.emplace(temp.path());
  }
  void TearDown() override {
    EXPECT_EQ(support::entriesWithPrefix(temp.path(), probeFolderPrefix),
              std::vector<std::string>{});
    tmpdir.reset();
  }
  void script(std::string_view text) { support::writeFile(engineDir() / fakeScriptName, text); }

  FakeResponse probe(FakeRequest& req) {
    FakeResponse res;
    devices(req, res);
    EXPECT_EQ(res.length, res.body.size());
    return res;
  }
  FakeResponse probe(std::string method = "GET") {
    FakeRequest req;
    req.method = std::move(method);
    req.target = req.path = "/devices";
    return probe(req);
  }
  void expectDevices(const FakeResponse& res, std::string_view json) {
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.at("Content-Type"), "application/json");
    EXPECT_EQ(res.body, json);
  }

  support::ScratchDir app;
  support::ScratchDir temp;
  std::optional<support::TempDirOverride> tmpdir;
};

struct OutputCase {
  const char* what;
  const char* script;
  const char* json;
};

// Engine output, as the fake engine's script writes it, and the answer.
const OutputCase outputCases[] = {
    {"real engine's start-up lines",
     "print [0 llvmpipe (LLVM 15.0.6, 256 bits)]  queueC=0[1]  queueG=0[1]  queueT=0[1]\n"
     "print [0 llvmpipe (LLVM 15.0.6, 256 bits)]  fp16-p/s/a=1/1/1  int8-p/s/a=1/1/1\n"
     "print 0.00%\nresult\n",
     R"j([{"id":"0","name":"llvmpipe (LLVM 15.0.6, 256 bits)"}])j"},
    {"a repeated index keeps its first name", R"(raw [0 A]\n[1 B]\n[0 C]\n)",
     R"([{"id":"0","name":"A"},{"id":"1","name":"B"}])"},
    {"indexes in order of first appearance", R"(raw [1 B]\n[0 A]\n[1 B]\n)",
     R"([{"id":"1","name":"B"},{"id":"0","name":"A"}])"},
    {"leading zeros make another id", R"(raw [01 A]\n[1 B]\n)",
     R"([{"id":"01","name":"A"},{"id":"1","name":"B"}])"},
    {"lines that name no device",
     R"(raw  [0 A]\n[0A]\n[x A]\n[0 ]\n[0 A\n[ 0 A]\nx[0 A]\n[0 A\n]\n)", "[]"},
    {"a bare carriage return starts no line", R"(raw 50.00%\r[0 A]\r\n[1 B]\n)",
     R"([{"id":"1","name":"B"}])"},
    {"escaped name, text after the bracket ignored", R"(raw [0 R&D <Vega>]  queue=0[1]\n)",
     R"([{"id":"0","name":"R\u0026D \u003cVega\u003e"}])"},
    {"blanks in and around the name stay", R"(raw [2  Spaced GPU ]\n)",
     R"([{"id":"2","name":" Spaced GPU "}])"},
    {"last line without a line feed", R"(raw [0 A])", R"([{"id":"0","name":"A"}])"},
    {"a line written in pieces", "raw [0 Fa\nsleep 50\nraw ke]\\n\n",
     R"([{"id":"0","name":"Fake"}])"},
    {"no output", "exit 0\n", "[]"},
    {"engine fails after naming a device", "print [0 A]\nexit 3\n", R"([{"id":"0","name":"A"}])"},
    {"engine crashes after naming a device", "print [0 A]\ncrash\n", R"([{"id":"0","name":"A"}])"},
};

TEST_F(ProbeTest, ListsTheDevicesInTheEngineOutput) {
  for (const OutputCase& c : outputCases) {
    SCOPED_TRACE(c.what);
    script(c.script);
    expectDevices(probe(), std::string(c.json) + "\n");
  }
}

TEST_F(ProbeTest, PostProbesAsGetDoes) {
  script("print [0 A]\n");
  FakeRequest req;
  req.method = "POST";
  req.target = req.path = "/devices";
  req.body = "gpu=1";
  expectDevices(probe(req), "[{\"id\":\"0\",\"name\":\"A\"}]\n");
}

TEST_F(ProbeTest, NoEngineAnswers503WithAnEmptyList) {
  fs::remove(enginePath());
  FakeResponse res = probe();
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.headers.at("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.body, "[]\n");
}

// With our engine beside the executable the processor comes last; where it
// is the only engine, the list holds it alone.
TEST_F(ProbeTest, OurEngineAddsTheProcessorLast) {
  support::layOutCpuEngine(app.path(), FAKE_ENGINE);
  const std::string processor = R"({"id":"cpu","name":")" + processorName() + R"("})";
  script("print [0 A]\nprint [1 B]\n");
  expectDevices(probe(), R"([{"id":"0","name":"A"},{"id":"1","name":"B"},)" + processor + "]\n");
  script("exit 1\n");
  expectDevices(probe(), "[" + processor + "]\n");
  fs::remove(enginePath());
  expectDevices(probe(), "[" + processor + "]\n");
  fs::remove(modelsDir() / (std::string(x4plus.name) + ".param"));
  EXPECT_EQ(probe().status, 503) << "our engine without its model cannot run";
}

// The engine names its devices without their kind: the device check tells
// a software one, which the list then calls so. Without a whole list from
// the check the names stay as the engine printed them.
TEST_F(ProbeTest, ASoftwareDeviceSaysSoInItsName) {
  support::layOutGpuCheck(app.path(), FAKE_ENGINE);
  script("print [0 llvmpipe (LLVM 15.0.6, 256 bits)]\nprint [1 Fake GPU]\n");
  const std::string marked =
      R"x([{"id":"0","name":"llvmpipe (LLVM 15.0.6, 256 bits) (программный, медленно)"},)x"
      R"x({"id":"1","name":"Fake GPU"}])x"
      "\n";
  const std::string plain =
      R"x([{"id":"0","name":"llvmpipe (LLVM 15.0.6, 256 bits)"},{"id":"1","name":"Fake GPU"}])x"
      "\n";
  const std::pair<const char*, const std::string*> cases[] = {
      {"print device cpu llvmpipe (LLVM 15.0.6, 256 bits)\nprint device discrete Fake GPU\n"
       "print end\n",
       &marked},
      {"print device discrete llvmpipe (LLVM 15.0.6, 256 bits)\nprint end\n", &plain},
      {"print device cpu llvmpipe (LLVM 15.0.6, 256 bits)\n", &plain},  // no whole list
      {"print device cpu llvmpipe (LLVM 15.0.6, 256 bits)\nprint end\nexit 1\n", &plain},
      {"print device cpu llvmpipe\nprint end\n", &plain},  // another name
  };
  for (auto [check, expected] : cases) {
    support::writeFile(app.path() / fakeScriptOf(gpuCheckFileName), check);
    expectDevices(probe(), *expected);
  }
}

TEST_F(ProbeTest, EngineThatCannotStartListsNothing) {
  support::makeUnstartable(enginePath());
  expectDevices(probe(), "[]\n");
}

TEST_F(ProbeTest, ProbeFolderThatCannotBeMadeAnswers500) {
  fs::path missing = temp.path() / "missing";
  tmpdir.emplace(missing);
  FakeResponse res = probe();
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.headers.at("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(res.body.starts_with("mkdir " + utf8(missing / probeFolderPrefix))) << res.body;
  EXPECT_TRUE(res.body.ends_with("\n"));
}

// The engine sees 12 arguments and a 16 × 16 transparent black RGBA PNG;
// a cancelled request then ends the run, with the devices named so far.
TEST_F(ProbeTest, RunsTheEngineOnTheProbeImageUntilTheRequestIsCancelled) {
  // Named relative to the engine's working folder, as Windows programs that
  // read their arguments in the ANSI code page can open it.
  fs::path argsFile = engineDir() / "args";
  script("print [0 A]\nargs args\nsleep 60000\nprint [1 B]\n");
  FakeRequest req;
  req.method = "GET";
  auto started = std::chrono::steady_clock::now();
  auto answer = std::async(std::launch::async, [&] { return probe(req); });

  ASSERT_TRUE(support::eventually([&] { return fs::exists(argsFile); }));
  auto folders = support::entriesWithPrefix(temp.path(), probeFolderPrefix);
  ASSERT_EQ(folders.size(), 1u);
  fs::path probeDir = temp.path() / folders[0];
  EXPECT_TRUE(folders[0].substr(12).find_first_not_of("0123456789") == std::string::npos);
  ASSERT_TRUE(support::eventually([&] { return support::readFile(argsFile).ends_with("32\n"); }));
  std::vector<std::string> args;
  std::istringstream argsText(support::readFile(argsFile));
  for (std::string line; std::getline(argsText, line);) args.push_back(line);
  EXPECT_EQ(args, engineArguments({.input = engineSees(probeDir / "probe.png"),
                                   .output = engineSees(probeDir / "out.png"),
                                   .models = engineSees(modelsDir()),
                                   .tile = 32}));
  EXPECT_EQ(args.size(), 12u);

  std::string png = support::readFile(probeDir / "probe.png");
  ASSERT_GT(png.size(), 26u);
  EXPECT_EQ(png[24], 8) << "bit depth";
  EXPECT_EQ(png[25], 6) << "colour type RGBA";
  int width = 0, height = 0, channels = 0;
  unsigned char* pixels =
      stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png.data()),
                            static_cast<int>(png.size()), &width, &height, &channels, 4);
  ASSERT_NE(pixels, nullptr);
  EXPECT_EQ(width, 16);
  EXPECT_EQ(height, 16);
  EXPECT_EQ(std::count(pixels, pixels + 16 * 16 * 4, 0), 16 * 16 * 4);
  stbi_image_free(pixels);

  req.stop.request_stop();
  expectDevices(answer.get(), "[{\"id\":\"0\",\"name\":\"A\"}]\n");
  // Well inside the limit, so it was the cancellation that ended the run.
  EXPECT_LT(std::chrono::steady_clock::now() - started, jobLimits().probeTime);
}

// One probe at a time: requests that come while a probe runs wait for it
// and share its answer; a request after it has ended starts the next.
TEST_F(ProbeTest, RequestsDuringAProbeShareItsRun) {
  fs::path runs = engineDir() / "runs";
  script("append runs start\nprint [0 A]\nsleep 600\nprint [1 B]\nappend runs end\n");
  const std::string both = R"([{"id":"0","name":"A"},{"id":"1","name":"B"}])"
                           "\n";
  auto first = std::async(std::launch::async, [&] { return probe(); });
  ASSERT_TRUE(support::eventually([&] { return fs::exists(runs); }));
  std::vector<std::future<FakeResponse>> later;
  for (int i = 0; i < 7; ++i)
    later.push_back(std::async(std::launch::async, [&] { return probe(); }));
  expectDevices(first.get(), both);
  for (auto& answer : later) expectDevices(answer.get(), both);
  EXPECT_EQ(support::readFile(runs), "start\nend\n");

  expectDevices(probe(), both);
  EXPECT_EQ(support::readFile(runs), "start\nend\nstart\nend\n");
}

// The run goes on while anyone still waits for it, whoever started it, and
// ends once every request has gone.
TEST_F(ProbeTest, AProbeEndsOnlyWhenEveryRequestForItHasGone) {
  fs::path runs = engineDir() / "runs";
  script("append runs start\nprint [0 A]\nsleep 1000\nprint [1 B]\nappend runs end\nsleep 60000\n");
  FakeRequest starter, joiner;
  auto first = std::async(std::launch::async, [&] { return probe(starter); });
  ASSERT_TRUE(support::eventually([&] { return fs::exists(runs); }));
  auto second = std::async(std::launch::async, [&] { return probe(joiner); });
  std::this_thread::sleep_for(100ms);
  starter.stop.request_stop();
  // The run outlives the request that started it: both devices come.
  ASSERT_TRUE(support::eventually([&] { return support::readFile(runs) == "start\nend\n"; }));
  joiner.stop.request_stop();
  // With nobody left to answer, the engine is ended, long before its time limit.
  EXPECT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(second.wait_for(5s), std::future_status::ready);
}

// Takes the whole time limit, lowered for the test.
TEST_F(ProbeTest, EngineStillRunningAtTheTimeLimitIsEndedWithTheDevicesSoFar) {
  const JobLimits shipped = jobLimits();
  setJobLimits({.probeTime = std::chrono::milliseconds(800)});
  script("print [0 Slow]\nsleep 60000\nprint [1 Late]\n");
  auto started = std::chrono::steady_clock::now();
  expectDevices(probe(), "[{\"id\":\"0\",\"name\":\"Slow\"}]\n");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(800));
  setJobLimits(shipped);
}

TEST_F(ProbeTest, ShippedTimeLimitIs20Seconds) {
  EXPECT_EQ(JobLimits{}.probeTime, std::chrono::seconds(20));
}

}  // namespace
