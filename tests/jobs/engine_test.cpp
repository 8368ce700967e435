// The engine's command line, from a job's form fields to its arguments: the
// tile and GPU rules, and the order of the arguments with and without
// test-time augmentation and a device, for the real engine and ours; which
// engine is installed; how gpu=auto chooses, with a scripted device check.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>
#include <tuple>

#include "fake_engine/fake_script.h"
#include "jobs/device_choice.h"
#include "jobs/engine.h"
#include "jobs/limits.h"
#include "jobs/upload.h"
#include "platform/engine_names.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/app_folder.h"
#include "support/scratch.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

TEST(EngineCommand, TileAndGpuRules) {
  const std::pair<std::string_view, int> tiles[] = {
      {"0", 0},   {"32", 32}, {"64", 64}, {"128", 128}, {"256", 256},
      {"512", 0}, {" 64", 0}, {"64 ", 0}, {"", 0},      {"032", 0},
  };
  for (auto [field, tile] : tiles) EXPECT_EQ(tileRule(field), tile) << '"' << field << '"';
  const std::pair<std::string_view, std::string_view> gpus[] = {
      {"auto", "auto"}, {"", "auto"},     {"64", "auto"},   {"-1", "auto"},
      {"x", "auto"},    {"1e2", "auto"},  {"3 ", "auto"},   {"99999999999999999999", "auto"},
      {"0", "0"},       {"63", "63"},     {"05", "05"},     {"+5", "+5"},
      {"-0", "-0"},     {"+", "auto"},    {"-", "auto"},    {"cpu", "cpu"},
      {"CPU", "auto"},  {"cpu ", "auto"}, {"cpu0", "auto"},
  };
  for (auto [field, gpu] : gpus) EXPECT_EQ(gpuRule(field), gpu) << '"' << field << '"';
}

// The tile after memory ran out, engine by engine: the real engine's own
// tiles down to 32, ours from its own choice (512) down to 128.
TEST(EngineCommand, SmallerTilesWhenMemoryRunsOut) {
  const std::tuple<EngineKind, int, std::optional<int>> cases[] = {
      {EngineKind::gpu, 0, 256},
      {EngineKind::gpu, 256, 128},
      {EngineKind::gpu, 128, 64},
      {EngineKind::gpu, 64, 32},
      {EngineKind::gpu, 32, std::nullopt},
      {EngineKind::processor, 0, 256},
      {EngineKind::processor, 256, 128},
      {EngineKind::processor, 128, std::nullopt},
      {EngineKind::processor, 64, std::nullopt},
  };
  for (auto [engine, tile, smaller] : cases)
    EXPECT_EQ(smallerTile(engine, tile), smaller)
        << (engine == EngineKind::gpu ? "gpu " : "processor ") << tile;
}

// The command line of a job, for both engines, read back as the engines
// read it: the same request, but that the real engine alone gets "-g", and
// our engine every path absolute and in full (a letter of any script
// stays), run in the executable's folder.
TEST(EngineCommand, OneRequestForBothEngines) {
  support::ScratchDir dir;
  const fs::path app = dir.path() / u8"Программа";
  setAppDir(app);
  // Letters outside the code page reach the real engine only where the
  // system has short names (tests/jobs/engine-win32_test.cpp).
  const fs::path plainInput = dir.path() / "photo 1" / "input.jpg";
  const fs::path input = dir.path() / u8"Фото 1" / "input.jpg";
  const fs::path output = dir.path() / "result.png";
  struct Case {
    int tile;
    bool tta;
    std::string gpu;                   // as the GPU rule gives it
    std::vector<std::string> gpuTail;  // the real engine's arguments after "-t"
  };
  const Case cases[] = {
      {0, false, "auto", {"0"}},
      {256, true, "2", {"256", "-x", "-g", "2"}},
      {32, false, "05", {"32", "-g", "05"}},
      {0, true, "auto", {"0", "-x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gpu + " " + std::to_string(c.tile));
    for (EngineKind kind : {EngineKind::gpu, EngineKind::processor}) {
      const EngineRequest asked = forDevice({.input = kind == EngineKind::gpu ? plainInput : input,
                                             .output = output,
                                             .tile = c.tile,
                                             .tta = c.tta},
                                            c.gpu);
      auto command = engineCommand(asked, kind);
      ASSERT_TRUE(command) << command.error();
      auto read = parseEngineArguments(command->args);
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->model, x4plus.name);
      EXPECT_EQ(read->scale, x4plus.scale);
      EXPECT_EQ(read->tile, c.tile);
      EXPECT_EQ(read->tta, c.tta);
      if (kind == EngineKind::gpu) {
        EXPECT_EQ(command->program, utf8(enginePath()));
        EXPECT_EQ(command->workDir, utf8(engineDir()));
        EXPECT_EQ(read->gpu, c.gpu == "auto" ? std::nullopt : std::optional(c.gpu));
        EXPECT_EQ(std::vector<std::string>(command->args.begin() + 11, command->args.end()),
                  c.gpuTail);
        EXPECT_TRUE(utf8(read->input).ends_with("input.jpg")) << utf8(read->input);
        EXPECT_TRUE(utf8(read->output).ends_with("result.png")) << utf8(read->output);
        EXPECT_TRUE(utf8(read->models).ends_with("models")) << utf8(read->models);
      } else {
        EXPECT_EQ(command->program, utf8(app / cpuEngineFileName));
        EXPECT_EQ(command->workDir, utf8(app));
        EXPECT_TRUE(command->environment.empty());
        EXPECT_EQ(read->gpu, std::nullopt);
        EXPECT_EQ(read->input, input);
        EXPECT_EQ(read->output, output);
        EXPECT_EQ(read->models, app / "engine" / "models");
      }
    }
  }
  setAppDir(".");
}

TEST(DeviceChoice, CoresWithTheirRussianPlural) {
  const std::pair<unsigned, std::string_view> cases[] = {
      {1, "1 ядро"},     {2, "2 ядра"},     {4, "4 ядра"},     {5, "5 ядер"},
      {11, "11 ядер"},   {12, "12 ядер"},   {14, "14 ядер"},   {15, "15 ядер"},
      {21, "21 ядро"},   {22, "22 ядра"},   {25, "25 ядер"},   {101, "101 ядро"},
      {111, "111 ядер"}, {112, "112 ядер"}, {122, "122 ядра"}, {0, "0 ядер"},
  };
  for (auto [cores, text] : cases) EXPECT_EQ(coresText(cores), text) << cores;
  const std::string name = processorName();
  EXPECT_TRUE(name.starts_with("Процессор (") && name.ends_with(")")) << name;
}

TEST(DeviceChoice, FirstGpuOfTheDeviceList) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"device discrete NVIDIA GeForce RTX 3060\nend\n", "NVIDIA GeForce RTX 3060"},
      {"device cpu llvmpipe (LLVM 15.0.6, 256 bits)\nend\n", std::nullopt},
      {"device cpu SwiftShader Device\ndevice integrated Intel(R) UHD 620\nend\n",
       "Intel(R) UHD 620"},
      {"device virtual Virtio-GPU Venus\r\nend\r\n", "Virtio-GPU Venus"},
      {"device other Odd One\nend", "Odd One"},
      {"device integrated A\ndevice discrete B\nend\n", "A"},
      {"end\n", std::nullopt},                      // no devices
      {"device discrete B\n", std::nullopt},        // cut off: no whole list
      {"failed vkCreateInstance\n", std::nullopt},  // no instance
      {"", std::nullopt},
      {"device discrete\nend\n", std::nullopt},  // no name
      {"devices discrete B\nend\n", std::nullopt},
      {"end\ndevice discrete B\n", std::nullopt},  // after the end
  };
  for (const auto& [output, gpu] : cases) EXPECT_EQ(firstGpu(output), gpu) << output;
}

// An app folder with either engine or both, and the fake engine as the
// device check, scripted per case.
class DeviceChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override { setAppDir(app.path()); }
  void TearDown() override {
    setAppDir(".");
    setJobLimits({});
  }
  void installReal() {
    fs::create_directories(modelsDir());
    fs::copy_file(FAKE_ENGINE, enginePath(), fs::copy_options::overwrite_existing);
  }
  void installOurs() { support::layOutCpuEngine(app.path(), FAKE_ENGINE); }
  void checkSays(std::string_view script) {
    support::layOutGpuCheck(app.path(), FAKE_ENGINE);
    support::writeFile(app.path() / fakeScriptOf(gpuCheckFileName), script);
  }

  support::ScratchDir app;
};

TEST_F(DeviceChoiceTest, EachEngineNeedsWhatItRuns) {
  const std::string installer = engineMissingText;
  const std::string noProgram = std::string("Движок для процессора не установлен: нет ") +
                                cpuEngineFileName + " рядом с программой.";
  EXPECT_EQ(engineMissing("auto"), installer);
  EXPECT_EQ(engineMissing("0"), installer);
  EXPECT_EQ(engineMissing("cpu"), noProgram);
  installOurs();
  fs::remove(modelsDir() / (std::string(x4plus.name) + ".bin"));
  EXPECT_EQ(engineMissing("cpu"), installer) << "the model comes with the installer";
  EXPECT_EQ(engineMissing("auto"), installer);
  installOurs();
  EXPECT_EQ(engineMissing("cpu"), std::nullopt);
  EXPECT_EQ(engineMissing("auto"), std::nullopt);
  EXPECT_EQ(engineMissing("1"), installer);
  installReal();
  fs::remove(cpuEnginePath());
  EXPECT_EQ(engineMissing("1"), std::nullopt);
  EXPECT_EQ(engineMissing("auto"), std::nullopt);
  EXPECT_EQ(engineMissing("cpu"), noProgram);
}

TEST_F(DeviceChoiceTest, AutoRunsOursWithoutAGpuForVulkan) {
  installReal();
  installOurs();
  const std::string noGpu = "Авто: видеокарта для Vulkan не найдена, работает процессор";
  struct Case {
    const char* what;
    const char* script;
    std::string gpu;
    std::string reason;
  };
  const Case cases[] = {
      {"a GPU", "print device discrete Fake GPU\nprint end\n", "auto",
       "Авто: найдена видеокарта Fake GPU, работает движок Vulkan"},
      {"a software device, then a GPU",
       "print device cpu llvmpipe\nprint device integrated Fake iGPU\nprint end\n", "auto",
       "Авто: найдена видеокарта Fake iGPU, работает движок Vulkan"},
      {"only a software device", "print device cpu llvmpipe (LLVM 15.0.6, 256 bits)\nprint end\n",
       "cpu", noGpu},
      {"no devices", "print end\n", "cpu", noGpu},
      {"no loader", "print failed no Vulkan loader\nexit 1\n", "cpu", noGpu},
      {"a GPU, then a failure", "print device discrete Fake GPU\nprint end\nexit 1\n", "cpu",
       noGpu},
      {"a crash", "print device discrete Fake GPU\ncrash\n", "cpu", noGpu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    checkSays(c.script);
    DeviceChoice choice = chooseDevice("auto", {});
    EXPECT_EQ(choice.gpu, c.gpu);
    EXPECT_EQ(choice.reason, c.reason);
  }
  fs::remove(app.path() / gpuCheckFileName);
  EXPECT_EQ(chooseDevice("auto", {}).gpu, "cpu") << "no device check";
  // A device or "cpu" is taken as it is, without a look.
  for (std::string_view gpu : {"0", "cpu"}) {
    DeviceChoice choice = chooseDevice(gpu, {});
    EXPECT_EQ(choice.gpu, gpu);
    EXPECT_EQ(choice.reason, std::nullopt);
  }
}

TEST_F(DeviceChoiceTest, ACheckThatHangsIsEndedAtItsLimit) {
  installReal();
  installOurs();
  setJobLimits({.gpuCheckTime = 300ms});
  // Left alone, it would name a GPU after its sleep.
  checkSays("print device discrete Fake GPU\nsleep 20000\nprint end\n");
  EXPECT_EQ(chooseDevice("auto", {}).gpu, "cpu");
  // A job that is cancelled ends the check too.
  setJobLimits({});
  std::stop_source cancel;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel.request_stop();
  });
  EXPECT_EQ(chooseDevice("auto", cancel.get_token()).gpu, "cpu");
}

TEST_F(DeviceChoiceTest, AutoWithOneEngineRunsThatOneWithoutALook) {
  checkSays("print device discrete Fake GPU\nprint end\n");
  installOurs();
  DeviceChoice choice = chooseDevice("auto", {});
  EXPECT_EQ(choice.gpu, "cpu");
  EXPECT_EQ(choice.reason, "Авто: движок для видеокарты не установлен, работает процессор");
  fs::remove(cpuEnginePath());
  installReal();
  choice = chooseDevice("auto", {});
  EXPECT_EQ(choice.gpu, "auto");
  EXPECT_EQ(choice.reason, std::nullopt);
}

// The shipped device check, as built beside the executable, on this machine:
// a whole list, or a failure it names. (On Windows it is a windowed program,
// and must still write to the pipe it is handed.)
TEST(DeviceCheck, TheBuiltProgramAnswersAWholeListOrNamesItsFailure) {
  const fs::path program = fs::path(NALUMIR_EXE).parent_path() / gpuCheckFileName;
  CollectedRun run = runCollecting({utf8(program), {}, ""}, {});
  ASSERT_TRUE(run.exit) << run.exit.error();
  std::string output = run.output;
  std::erase(output, '\r');
  if (*run.exit == 0) {
    EXPECT_TRUE(output.ends_with("end\n")) << output;
  } else {
    EXPECT_EQ(*run.exit, 1u);
    EXPECT_TRUE(output.starts_with("failed ")) << output;
  }
  std::cout << "device check: " << output;
}

TEST(DeviceChoice, StartLineNamesTheDevice) {
  EXPECT_EQ(startLine("auto", {}), "Запуск GPU auto, фрагмент 0");
  EXPECT_EQ(startLine("2", {.tile = 64}), "Запуск GPU 2, фрагмент 64");
  std::string cpu = startLine("cpu", {.tile = 128});
  EXPECT_EQ(cpu, "Запуск на процессоре (" + coresText(static_cast<unsigned>(usableCores())) +
                     "), фрагмент 128");
}

}  // namespace
