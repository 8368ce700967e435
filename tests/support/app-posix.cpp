// Starting the executable on POSIX systems: the browser opener it runs is a
// fake xdg-open first on PATH, which records the time and the URL.

#include <cstdlib>

#include "support/test_support.h"

namespace support {

namespace {

// Sets an environment variable for the life of the scope.
class EnvironmentOverride {
 public:
  EnvironmentOverride(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~EnvironmentOverride() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

Process launchApp(const AppFolder& app, const fs::path& bin, const fs::path& temp,
                  const fs::path& record) {
  fs::path opener = bin / "xdg-open";
  writeFile(opener, "#!/bin/sh\nprintf '%s %s' \"$(date +%s%3N)\" \"$1\" > '" + record.string() +
                        ".tmp' && mv '" + record.string() + ".tmp' '" + record.string() + "'\n");
  fs::permissions(opener, fs::perms::owner_all);

  std::string path =
      bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  EnvironmentOverride pathOverride("PATH", path);
  EnvironmentOverride tmpOverride("TMPDIR", temp.string());
  auto pipe = OutputPipe::create();
  if (!pipe) throw std::runtime_error(pipe.error());
  auto process = Process::start({app.exe().string(), {}, bin.string()}, std::move(*pipe), {});
  if (!process) throw std::runtime_error(process.error());
  return std::move(*process);
}

}  // namespace support
