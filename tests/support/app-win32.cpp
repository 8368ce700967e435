// Starting the executable on Windows, under Wine in the tests. Its rundll32
// hands the URL to Wine's browser launcher, which runs the host's xdg-open:
// scripts/test-windows.sh puts a fake one (tests/wine/xdg-open) first on the
// host's PATH, which writes the time and the URL to the file "opened" in its
// working directory, the folder the executable was started in.

#include <optional>

#include "platform/files.h"
#include "platform/win32.h"
#include "support/test_support.h"

namespace support {

namespace {

// Sets an environment variable for the life of the scope.
class EnvironmentOverride {
 public:
  EnvironmentOverride(const wchar_t* name, const fs::path& value) : name_(name) {
    wchar_t buffer[32768];
    DWORD length = GetEnvironmentVariableW(name, buffer, 32768);
    if (length > 0 && length < 32768) old_ = std::wstring(buffer, length);
    SetEnvironmentVariableW(name, value.c_str());
  }
  ~EnvironmentOverride() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

}  // namespace

Process launchApp(const AppFolder& app, const fs::path& bin, const fs::path& temp,
                  const fs::path& /*record: bin/opened*/) {
  EnvironmentOverride tmp(L"TMP", temp);
  EnvironmentOverride tempOverride(L"TEMP", temp);
  auto pipe = OutputPipe::create();
  if (!pipe) throw std::runtime_error(pipe.error());
  auto process = Process::start({utf8(app.exe()), {}, utf8(bin)}, std::move(*pipe), {});
  if (!process) throw std::runtime_error(process.error());
  return std::move(*process);
}

}  // namespace support
