#include "support/app.h"

#include <array>

#include "platform/engine_names.h"
#include "support/http_client.h"
#include "support/scratch.h"

namespace support {

struct RunningApp::Output {
  std::mutex lock;
  std::string text;
};

// An empty `within` puts the app straight into the scratch folder. dir_ is computed from scratch_,
// so scratch_ must stay declared before it.
AppFolder::AppFolder(bool withEngine, const fs::path& exe, const fs::path& within)
    : dir_(within.empty() ? scratch_.path() : scratch_.path() / within) {
  layOutApp(dir_, exe, withEngine ? fs::path(FAKE_ENGINE) : fs::path(), false);
}

AppFolder::AppFolder(const fs::path& installedEngine, const fs::path& within)
    : dir_(within.empty() ? scratch_.path() : scratch_.path() / within) {
  layOutApp(dir_, shippedExe, installedEngine, true);
}

fs::path AppFolder::exe() const {
  return appExe(dir());
}

void AppFolder::setEngineScript(std::string_view script) const {
  writeFile(engineDir() / fakeScriptName, script);
}

void AppFolder::removeEngine() const {
  fs::remove(engineDir() / engineFileName);
}

void AppFolder::addCpuEngine() const {
  layOutCpuEngine(dir(), FAKE_ENGINE);
}

void AppFolder::addGpuCheck() const {
  layOutGpuCheck(dir(), FAKE_ENGINE);
}

// Both run in the executable's folder.
void AppFolder::setCpuEngineScript(std::string_view script) const {
  writeFile(dir() / fakeScriptOf(cpuEngineFileName), script);
}

void AppFolder::setGpuCheckScript(std::string_view script) const {
  writeFile(dir() / fakeScriptOf(gpuCheckFileName), script);
}

namespace {

// Wall time and not a steady clock, because it is subtracted from a time the opener's process
// recorded in milliseconds since 1970.
std::int64_t wallMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

RunningApp::RunningApp(const AppFolder& app, const fs::path& sharedTemp) : sharedTemp_(sharedTemp) {
  auto started = wallMilliseconds();
  // Started from another folder, so that the engine is found through the
  // executable's own path and not through the working directory.
  process_.emplace(launchApp(app, bin_.path(), tempDir()));
  output_ = std::make_shared<Output>();
  drain_ = std::jthread([running = &*process_, output = output_] {
    std::array<char, 4096> chunk;
    for (;;) {
      auto got = running->read(chunk);
      if (!got || *got == 0) return;
      std::lock_guard lock(output->lock);
      output->text.append(chunk.data(), *got);
    }
  });

  // Under Wine, beside the other tests' programs, the executable has once
  // taken more than 10 s to come up.
  std::optional<OpenerRecord> opened;
  if (!eventually([&] { return (opened = openerRecord(bin_.path())).has_value(); },
                  std::chrono::seconds(60))) {
    process_->kill();  // else the drain would wait on it for ever
    throw std::runtime_error("the browser opener never ran");
  }
  url_ = opened->url;
  openerDelay_ = std::chrono::milliseconds(opened->when - started);
  auto colon = url_.rfind(':');
  port_ = static_cast<std::uint16_t>(std::stoi(url_.substr(colon + 1)));
}

RunningApp::~RunningApp() {
  // Killed first, so that the drain sees the pipe close and ends.
  if (process_) process_->kill();
}

std::string RunningApp::openerDescriptors() const {
  return readFile(bin_.path() / openerDescriptorsName);
}

std::string RunningApp::openerSignalMask() const {
  return readFile(bin_.path() / openerSignalsName);
}

std::string RunningApp::output() const {
  std::lock_guard lock(output_->lock);
  return output_->text;
}

::testing::AssertionResult jobLeftNothing(const RunningApp& app) {
  if (!waitForIdleBoard(app.port())) return ::testing::AssertionFailure() << "the board stays busy";
  auto left = [&] { return entriesWithPrefix(app.tempDir(), ""); };
  if (!eventually([&] { return left().empty(); }))
    return ::testing::AssertionFailure() << "left behind: " << ::testing::PrintToString(left());
  return ::testing::AssertionSuccess();
}

}  // namespace support
