#pragma once
// Files and folders, with error texts of the form "<operation> <path>: <reason>".

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

// A move-only owner of an open file; the destructor closes it.
class File {
 public:
  enum class Create {
    truncate,         // create or empty, permissions 0666 (less the umask)
    exclusivePrivate  // must not exist yet, permissions 0600
  };

  static Result<File> create(const std::filesystem::path& path, Create how);
  static Result<File> openRead(const std::filesystem::path& path);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  ~File();

  Result<std::size_t> read(std::span<char> into);  // 0 at the end
  Result<void> seek(std::uint64_t offset);
  Result<void> writeAll(std::string_view bytes);
  Result<void> close();

  struct Info {
    std::uint64_t size = 0;
    std::time_t modified = 0;  // seconds since the epoch, UTC
  };
  Result<Info> info() const;

 private:
  File(std::intptr_t handle, std::filesystem::path path);
  std::intptr_t handle_;
  std::filesystem::path path_;
};

// The system's temporary folder.
std::filesystem::path systemTempDir();

// A folder named prefix + a random decimal number in the system's temporary
// folder, created exclusively (a fresh number on a clash) and private to
// this user; removed with everything in it when the owner goes.
class TempDir {
 public:
  static Result<TempDir> create(std::string_view prefix);
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Removes a folder with everything in it, as well as the system allows;
// failures are ignored.
void removeTree(const std::filesystem::path& path);

// Whether the path has a file-system status at all (of any kind).
Result<void> pathStatus(const std::filesystem::path& path);

// A random decimal number for temporary names.
std::string randomDecimal();

// A path as UTF-8 text, the form every path takes inside the program (on
// Windows, string() would convert to the ANSI code page and lose letters).
std::string utf8(const std::filesystem::path& path);
