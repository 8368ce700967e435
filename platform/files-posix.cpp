// Files and folders on POSIX systems. Every descriptor is close-on-exec from
// birth, so a child started by another thread never inherits one.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"

namespace {

// strerror_r comes in a GNU flavour (returns the text) and an XSI one
// (fills the buffer); these two overloads accept either.
[[maybe_unused]] std::string pickMessage(int, const char* buffer) {
  return buffer;
}
[[maybe_unused]] std::string pickMessage(const char* message, const char*) {
  return message;
}

std::string describeErrno(int code) {
  char buffer[256] = {};
  return pickMessage(strerror_r(code, buffer, sizeof buffer), buffer);
}

Error systemError(std::string_view operation, const std::filesystem::path& path, int code) {
  std::string text(operation);
  text += ' ';
  text += path.string();
  text += ": ";
  text += describeErrno(code);
  return Error{std::move(text), std::error_code(code, std::generic_category())};
}

int fd(std::intptr_t handle) {
  return static_cast<int>(handle);
}

Result<int> openPath(const std::filesystem::path& path, int flags, mode_t mode) {
  for (;;) {
    int opened = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (opened >= 0) return opened;
    if (errno != EINTR) return systemError("open", path, errno);
  }
}

}  // namespace

File::File(std::intptr_t handle, std::filesystem::path path)
    : handle_(handle), path_(std::move(path)) {}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(fd(handle_));
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  if (handle_ >= 0) ::close(fd(handle_));
}

Result<File> File::create(const std::filesystem::path& path, Create how) {
  int flags = O_RDWR | O_CREAT | (how == Create::truncate ? O_TRUNC : O_EXCL);
  mode_t mode = how == Create::truncate ? 0666 : 0600;
  Result<int> opened = openPath(path, flags, mode);
  if (!opened) return opened.failure();
  return File(*opened, path);
}

Result<File> File::openRead(const std::filesystem::path& path) {
  Result<int> opened = openPath(path, O_RDONLY, 0);
  if (!opened) return opened.failure();
  return File(*opened, path);
}

Result<std::size_t> File::read(std::span<char> into) {
  for (;;) {
    ssize_t got = ::read(fd(handle_), into.data(), into.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return systemError("read", path_, errno);
  }
}

Result<void> File::seek(std::uint64_t offset) {
  if (::lseek(fd(handle_), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return systemError("seek", path_, errno);
  }
  return {};
}

Result<void> File::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd(handle_), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return systemError("write", path_, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<void> File::close() {
  if (handle_ < 0) return {};
  // The descriptor is gone after close() even when it reports a failure
  // (EINTR included), so it is never closed twice.
  int closed = ::close(fd(std::exchange(handle_, -1)));
  if (closed != 0 && errno != EINTR) return systemError("close", path_, errno);
  return {};
}

Result<File::Info> File::info() const {
  struct stat status {};
  if (::fstat(fd(handle_), &status) != 0) return systemError("stat", path_, errno);
  return Info{static_cast<std::uint64_t>(status.st_size), status.st_mtime};
}

std::filesystem::path systemTempDir() {
  const char* fromEnvironment = std::getenv("TMPDIR");
  if (fromEnvironment != nullptr && *fromEnvironment != '\0') return fromEnvironment;
  return "/tmp";
}

Result<TempDir> TempDir::create(std::string_view prefix, const std::filesystem::path& base) {
  // A clash with an existing name is retried with a fresh number; a bound
  // keeps a folder that answers EEXIST to everything from looping forever.
  for (int attempt = 1;; ++attempt) {
    std::filesystem::path candidate = base / (std::string(prefix) + randomDecimal());
    if (::mkdir(candidate.c_str(), 0700) == 0) return TempDir(std::move(candidate));
    if (errno != EEXIST || attempt == 100) return systemError("mkdir", candidate, errno);
  }
}

void removeTree(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

std::optional<std::filesystem::path> ansiPath(const std::filesystem::path& path) {
  return path;
}

Result<void> pathStatus(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return systemError("stat", path, errno);
  return {};
}

HeldFolder::HeldFolder(std::intptr_t handle, std::filesystem::path path)
    : handle_(handle), path_(std::move(path)) {}

HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::exchange(other.path_, {})) {}

HeldFolder::~HeldFolder() {
  if (handle_ < 0) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  ::close(fd(handle_));
}

Result<HeldFolder> HeldFolder::create(const std::filesystem::path& parent,
                                      std::string_view prefix) {
  // Locked under a hidden name first: a sweep that ran between making the
  // folder and locking it would otherwise take it for abandoned.
  for (int attempt = 1;; ++attempt) {
    std::string number = randomDecimal();
    std::filesystem::path hidden = parent / ("." + std::string(prefix) + number);
    std::filesystem::path named = parent / (std::string(prefix) + number);
    if (::mkdir(hidden.c_str(), 0700) != 0) {
      if (errno != EEXIST || attempt == 100) return systemError("mkdir", hidden, errno);
      continue;
    }
    Result<int> opened = openPath(hidden, O_RDONLY | O_DIRECTORY, 0);
    if (!opened) {
      ::rmdir(hidden.c_str());
      return opened.failure();
    }
    HeldFolder folder(*opened, hidden);
    if (::flock(*opened, LOCK_EX | LOCK_NB) != 0) return systemError("flock", hidden, errno);
    // RENAME_NOREPLACE keeps a clash with an existing name from replacing it.
    if (::renameat2(AT_FDCWD, hidden.c_str(), AT_FDCWD, named.c_str(), RENAME_NOREPLACE) == 0) {
      folder.path_ = named;
      return folder;
    }
    if (errno != EEXIST || attempt == 100) return systemError("rename", hidden, errno);
  }
}

void HeldFolder::removeIfAbandoned(const std::filesystem::path& folder) {
  Result<int> opened = openPath(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  if (!opened) return;
  struct stat status {};
  // Removed under the lock, which keeps any instance from taking it meanwhile.
  if (::fstat(*opened, &status) == 0 && status.st_uid == ::geteuid() &&
      ::flock(*opened, LOCK_EX | LOCK_NB) == 0)
    removeTree(folder);
  ::close(*opened);
}
