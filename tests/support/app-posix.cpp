// Environment overrides, and starting the executable, on POSIX systems: the browser opener it runs
// is the fake xdg-open first on PATH.

#include <signal.h>

#include <cstdlib>

#include "support/app.h"
#include "support/children.h"
#include "support/scratch.h"

namespace support {

EnvironmentOverride::EnvironmentOverride(std::string name, const std::string& value)
    : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  setenv(name_.c_str(), value.c_str(), 1);
}

EnvironmentOverride::~EnvironmentOverride() {
  if (old_)
    setenv(name_.c_str(), old_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

std::string urlAsOpened(const std::string& url) {
  return url;
}

void makeUnstartable(const fs::path& program) {
  fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
}

Process launchApp(const AppFolder& app, const fs::path& bin, const fs::path& temp) {
  std::string path =
      openerDir.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  EnvironmentOverride pathOverride("PATH", path);
  EnvironmentOverride tmpOverride("TMPDIR", temp.string());
  auto pipe = OutputPipe::create();
  if (!pipe) throw std::runtime_error(pipe.error());
  auto process = Process::start({app.exe().string(), {}, bin.string()}, std::move(*pipe), {});
  if (!process) throw std::runtime_error(process.error());
  return std::move(*process);
}

void RunningApp::kill() {
  (void)stop(SIGKILL);
}

std::string RunningApp::stop(int signal) {
  // The executable alone, found by its working directory: a kill through
  // the process layer would take the whole group, children included.
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    if (fs::read_symlink(entry.path() / "cwd", ignored) != bin_.path()) continue;
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos) ::kill(std::stoi(name), signal);
  }
  return describe(process_->wait());
}

}  // namespace support
