// Starting the executable on Windows, under Wine in the tests. Its rundll32
// hands the URL to Wine's browser launcher, which runs the host's xdg-open:
// scripts/test-windows.sh puts the fake one (openerDir) first on the host's
// PATH, and it records in the folder the executable was started in.

#include "platform/files.h"
#include "platform/win32.h"
#include "support/app.h"
#include "support/scratch.h"
#include "support/wine.h"

namespace support {

// Names and values are UTF-8, as everywhere inside.
EnvironmentOverride::EnvironmentOverride(std::string name, const std::string& value)
    : name_(std::move(name)) {
  std::wstring wideName = win32::widen(name_);
  std::wstring old(32767, L'\0');
  DWORD length = GetEnvironmentVariableW(wideName.c_str(), old.data(), 32767);
  if (length > 0 && length < 32767) old_ = win32::narrow({old.data(), length});
  SetEnvironmentVariableW(wideName.c_str(), win32::widen(value).c_str());
}

EnvironmentOverride::~EnvironmentOverride() {
  SetEnvironmentVariableW(win32::widen(name_).c_str(),
                          old_ ? win32::widen(*old_).c_str() : nullptr);
}

std::string urlAsOpened(const std::string& url) {
  // Wine's launcher adds the root path's slash to the URL it hands on.
  return underWine() ? url + "/" : url;
}

void makeUnstartable(const fs::path& program) {
  // Windows starts a program whatever its permissions; not being one stops it.
  writeFile(program, "not a program\n");
}

Process launchApp(const AppFolder& app, const fs::path& bin, const fs::path& temp) {
  EnvironmentOverride tmp("TMP", utf8(temp));
  EnvironmentOverride tempOverride("TEMP", utf8(temp));
  auto pipe = OutputPipe::create();
  if (!pipe) throw std::runtime_error(pipe.error());
  auto process = Process::start({utf8(app.exe()), {}, utf8(bin)}, std::move(*pipe), {});
  if (!process) throw std::runtime_error(process.error());
  return std::move(*process);
}

void RunningApp::kill() {
  // The executable alone: its job, which holds what it started, stays with
  // this process until the process object goes.
  process_->kill();
  (void)process_->wait();
}

}  // namespace support
