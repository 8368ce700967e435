#pragma once
// Scratch folders, files, environment variables and waiting: what every kind
// of test needs.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

namespace fs = std::filesystem;

// A folder of its own under the system's temporary folder, removed at the end.
class ScratchDir {
 public:
  ScratchDir();
  ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ~ScratchDir();
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets an environment variable for the life of the scope, then puts the old
// value (or its absence) back.
class EnvironmentOverride {
 public:
  EnvironmentOverride(std::string name, const std::string& value);
  EnvironmentOverride(const EnvironmentOverride&) = delete;
  EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;
  ~EnvironmentOverride();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Points the system's temporary folder at `dir` for the life of the scope.
class TempDirOverride {
 public:
  explicit TempDirOverride(const fs::path& dir);

 private:
  std::optional<EnvironmentOverride> first_, second_;
};

std::string readFile(const fs::path& path);
// Whether the file's owner alone may open it; nothing where the system keeps
// no record of it (Wine keeps no access lists).
std::optional<bool> ownerAlone(const fs::path& path);
void writeFile(const fs::path& path, std::string_view bytes);
// Puts the folder `from` (large and read only, such as an installed engine)
// at `at`: linked on POSIX; copied on Windows, where a link needs a
// privilege that users lack by default.
void placeFolder(const fs::path& from, const fs::path& at);
// Names in a folder that start with the prefix. The folders that running
// instances keep their temporary entries in are looked into, not listed; a
// folder that cannot be read yields one "<cannot list …>" name.
std::vector<std::string> entriesWithPrefix(const fs::path& dir, std::string_view prefix);

// Polls until the predicate holds or the time is up.
bool eventually(const std::function<bool()>& predicate,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace support
