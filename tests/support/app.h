#pragma once
// An app folder holding the built executable and the fake engine, and the
// executable running from it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/process.h"
#include "support/app_folder.h"
#include "support/scratch.h"

namespace support {

// The executable as shipped, and a test build of it whose job limits are
// lowered (a 1 MiB upload body, a 1.5 s probe).
inline const fs::path shippedExe = NALUMIR_EXE;
inline const fs::path quickLimitsExe = NALUMIR_QUICK_LIMITS_EXE;

// A scratch folder laid out as the product is installed (layOutApp), with the
// fake engine or none; `within` names the folders between the scratch folder
// and the app folder.
class AppFolder {
 public:
  explicit AppFolder(bool withEngine = true, const fs::path& exe = shippedExe,
                     const fs::path& within = {});
  // The shipped executable with an installed engine and the Vulkan layer
  // beside it, as an installation has them.
  AppFolder(const fs::path& installedEngine, const fs::path& within);
  const fs::path& dir() const { return dir_; }
  fs::path exe() const;
  fs::path engineDir() const { return appEngineDir(dir()); }
  // The fake engine's script for its next runs.
  void setEngineScript(std::string_view script) const;
  void removeEngine() const;
  // The fake engine beside the executable as our CPU engine and as the
  // device check, and the scripts of each (fake_script.h).
  void addCpuEngine() const;
  void addGpuCheck() const;
  void setCpuEngineScript(std::string_view script) const;
  void setGpuCheckScript(std::string_view script) const;

 private:
  ScratchDir scratch_;
  fs::path dir_;
};

// The executable running from an app folder, with its temporary folder
// pointing at a scratch folder of its own, so that tests can see every
// temporary folder, and the fake browser opener recording in a folder of its
// own (per platform: launchApp).
class RunningApp {
 public:
  explicit RunningApp(const AppFolder& app, const fs::path& sharedTemp = {});
  ~RunningApp();

  std::uint16_t port() const { return port_; }
  const std::string& url() const { return url_; }
  // How long after the start the browser opener was run.
  std::chrono::milliseconds openerDelay() const { return openerDelay_; }
  const fs::path& tempDir() const { return sharedTemp_.empty() ? temp_.path() : sharedTemp_; }
  // What the browser opener's descriptors pointed at, one per line.
  std::string openerDescriptors() const;
  // Ends the executable with SIGKILL, as a crash or the task manager would.
  void kill();
  // POSIX: sends the executable alone this signal and waits for its end,
  // described as describe() does ("signal: interrupt", "exit 0").
  std::string stop(int signal);
  // POSIX: the browser opener's blocked-signal mask, as /proc shows it.
  std::string openerSignalMask() const;
  // What the executable has written to its standard output and error so far.
  std::string output() const;

 private:
  ScratchDir bin_;
  ScratchDir temp_;
  fs::path sharedTemp_;
  std::optional<Process> process_;
  // Drains the executable's output pipe, so that nothing it prints can ever
  // block it; joined after the executable is killed.
  struct Output;
  std::shared_ptr<Output> output_;
  std::jthread drain_;
  std::uint16_t port_ = 0;
  std::string url_;
  std::chrono::milliseconds openerDelay_{0};
};

// The URL as the browser opener receives it from the executable.
std::string urlAsOpened(const std::string& url);

// Leaves the program in place but unable to start.
void makeUnstartable(const fs::path& program);

// Starts the app for RunningApp in the folder `bin`, where the opener records.
Process launchApp(const AppFolder& app, const fs::path& bin, const fs::path& temp);

// Whether the app is back to rest after a job: the board free and nothing
// left in its temporary folder; waits for both.
::testing::AssertionResult jobLeftNothing(const RunningApp& app);

// A fixture whose tests share one running executable with the fake engine.
class AppSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder = new AppFolder();
    app = new RunningApp(*folder);
  }
  static void TearDownTestSuite() {
    delete app;
    app = nullptr;
    delete folder;
    folder = nullptr;
  }
  static inline AppFolder* folder = nullptr;
  static inline RunningApp* app = nullptr;
};

}  // namespace support
