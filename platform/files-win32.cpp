// Files and folders on Windows: wide-character paths throughout, handles
// that no child inherits, and sharing that lets a folder be removed while a
// reader still holds one of its files.

#include <chrono>
#include <cstddef>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/win32.h"

namespace {

Error systemError(std::string_view operation, const std::filesystem::path& path, DWORD code) {
  return win32::error(std::string(operation) + " " + utf8(path), code);
}

HANDLE nativeHandle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

std::intptr_t noHandle() {
  return reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
}

Result<std::intptr_t> openPath(const std::filesystem::path& path, DWORD access, DWORD disposition,
                               SECURITY_ATTRIBUTES* security) {
  HANDLE opened =
      CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  security, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return systemError("open", path, GetLastError());
  return reinterpret_cast<std::intptr_t>(opened);
}

// 100-ns ticks since 1601 to seconds since 1970.
std::time_t unixTime(FILETIME time) {
  ULARGE_INTEGER ticks;
  ticks.LowPart = time.dwLowDateTime;
  ticks.HighPart = time.dwHighDateTime;
  return static_cast<std::time_t>(ticks.QuadPart / 10000000ULL - 11644473600ULL);
}

}  // namespace

File::File(std::intptr_t handle, std::filesystem::path path)
    : handle_(handle), path_(std::move(path)) {}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, noHandle())), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != noHandle()) CloseHandle(nativeHandle(handle_));
    handle_ = std::exchange(other.handle_, noHandle());
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  if (handle_ != noHandle()) CloseHandle(nativeHandle(handle_));
}

Result<File> File::create(const std::filesystem::path& path, Create how) {
  if (how == Create::truncate) {
    Result<std::intptr_t> opened =
        openPath(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, nullptr);
    if (!opened) return opened.failure();
    return File(*opened, path);
  }
  Result<win32::PrivateSecurity> security = win32::PrivateSecurity::create();
  if (!security) return security.failure();
  Result<std::intptr_t> opened =
      openPath(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, security->attributes());
  if (!opened) return opened.failure();
  return File(*opened, path);
}

Result<File> File::openRead(const std::filesystem::path& path) {
  Result<std::intptr_t> opened = openPath(path, GENERIC_READ, OPEN_EXISTING, nullptr);
  if (!opened) return opened.failure();
  return File(*opened, path);
}

Result<std::size_t> File::read(std::span<char> into) {
  DWORD got = 0;
  DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(into.size(), 1u << 30));
  if (!ReadFile(nativeHandle(handle_), into.data(), wanted, &got, nullptr)) {
    return systemError("read", path_, GetLastError());
  }
  return static_cast<std::size_t>(got);
}

Result<void> File::seek(std::uint64_t offset) {
  LARGE_INTEGER distance;
  distance.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(nativeHandle(handle_), distance, nullptr, FILE_BEGIN)) {
    return systemError("seek", path_, GetLastError());
  }
  return {};
}

Result<void> File::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(nativeHandle(handle_), bytes.data(), chunk, &written, nullptr)) {
      return systemError("write", path_, GetLastError());
    }
    bytes.remove_prefix(written);
  }
  return {};
}

Result<void> File::close() {
  if (handle_ == noHandle()) return {};
  if (!CloseHandle(nativeHandle(std::exchange(handle_, noHandle())))) {
    return systemError("close", path_, GetLastError());
  }
  return {};
}

Result<File::Info> File::info() const {
  BY_HANDLE_FILE_INFORMATION status{};
  if (!GetFileInformationByHandle(nativeHandle(handle_), &status)) {
    return systemError("stat", path_, GetLastError());
  }
  std::uint64_t size =
      (static_cast<std::uint64_t>(status.nFileSizeHigh) << 32) | status.nFileSizeLow;
  return Info{size, unixTime(status.ftLastWriteTime)};
}

std::filesystem::path systemTempDir() {
  wchar_t buffer[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  if (length == 0 || length > MAX_PATH) return ".";
  std::filesystem::path path(std::wstring(buffer, length));
  // GetTempPathW ends with a separator; the folder is the path without it.
  return path.has_filename() ? path : path.parent_path();
}

Result<TempDir> TempDir::create(std::string_view prefix, const std::filesystem::path& base) {
  Result<win32::PrivateSecurity> security = win32::PrivateSecurity::create();
  if (!security) return security.failure();
  // A clash with an existing name is retried with a fresh number; a bound
  // keeps a folder that refuses everything from looping forever.
  for (int attempt = 1;; ++attempt) {
    std::filesystem::path candidate = base / (std::string(prefix) + randomDecimal());
    if (CreateDirectoryW(candidate.c_str(), security->attributes())) {
      return TempDir(std::move(candidate));
    }
    DWORD code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS || attempt == 100)
      return systemError("mkdir", candidate, code);
  }
}

namespace {

// Whether the text goes into the ANSI code page and back unchanged: no
// letter replaced by "?" nor by a look-alike (best fit).
bool fitsAnsiCodePage(std::wstring_view text) {
  // Where the code page is UTF-8, every letter fits; the call below would
  // refuse its flag there.
  if (text.empty() || GetACP() == CP_UTF8) return true;
  BOOL replaced = FALSE;
  int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(),
                                 static_cast<int>(text.size()), nullptr, 0, nullptr, &replaced);
  return size > 0 && !replaced;
}

// The path with the short (8.3) names that the volume keeps for its parts;
// a part without one (where the volume keeps none) stays as it is. Empty
// when the path does not exist.
std::optional<std::wstring> shortPathName(const std::filesystem::path& path) {
  DWORD size = GetShortPathNameW(path.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring name(size, L'\0');
  DWORD length = GetShortPathNameW(path.c_str(), name.data(), size);
  if (length == 0 || length >= size) return std::nullopt;
  name.resize(length);
  return name;
}

}  // namespace

std::optional<std::filesystem::path> ansiPath(const std::filesystem::path& path) {
  if (fitsAnsiCodePage(path.native())) return path;
  if (!path.is_absolute() || !path.has_relative_path()) return std::nullopt;
  // Only the parts that do not fit take their short names, so that the
  // names the program sees stay its own where they can (an extension such
  // as ".jpeg" is cut to three letters in a short name). A file not made
  // yet has no short name, but a name that fits needs none.
  std::filesystem::path name = path.filename();
  if (fitsAnsiCodePage(name.native())) {
    auto parent = ansiPath(path.parent_path());
    if (!parent) return std::nullopt;
    return *parent / name;
  }
  auto shortened = shortPathName(path);
  if (!shortened || !fitsAnsiCodePage(*shortened)) return std::nullopt;
  return std::filesystem::path(*shortened);
}

Result<void> pathStatus(const std::filesystem::path& path) {
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return systemError("stat", path, GetLastError());
  }
  return {};
}

void removeTree(const std::filesystem::path& path) {
  // A file that another process (an engine just killed, a virus scanner)
  // still holds without sharing deletion cannot go yet; it is let go within
  // moments, so removal is tried again for a while.
  auto pause = std::chrono::milliseconds(10);
  for (auto waited = std::chrono::milliseconds(0);; waited += pause, pause *= 2) {
    std::error_code failed;
    std::filesystem::remove_all(path, failed);
    if (!failed || waited > std::chrono::seconds(3)) return;
    std::this_thread::sleep_for(pause);
  }
}

// Held by a handle on the folder that reads it and shares reading and
// writing but not deletion: anyone may list the folder and work inside it,
// nobody can open it to remove or rename it, and the system closes the
// handle however the process ends.
namespace {

constexpr DWORD folderFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

// Renamed through the handle, which must have been opened for deletion.
bool renameOpened(HANDLE opened, const std::filesystem::path& to) {
  const std::wstring target = to.wstring();
  const DWORD nameBytes = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::vector<std::byte> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = nameBytes;
  std::memcpy(rename->FileName, target.data(), nameBytes);
  return SetFileInformationByHandle(opened, FileRenameInfo, rename,
                                    static_cast<DWORD>(buffer.size())) != 0;
}

}  // namespace

HeldFolder::HeldFolder(std::intptr_t handle, std::filesystem::path path)
    : handle_(handle), path_(std::move(path)) {}

HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : handle_(std::exchange(other.handle_, noHandle())), path_(std::exchange(other.path_, {})) {}

HeldFolder::~HeldFolder() {
  if (handle_ == noHandle()) return;
  // The handle refuses deletion to everyone, this process included: it goes first.
  CloseHandle(nativeHandle(handle_));
  removeTree(path_);
}

Result<HeldFolder> HeldFolder::create(const std::filesystem::path& parent,
                                      std::string_view prefix) {
  Result<win32::PrivateSecurity> security = win32::PrivateSecurity::create();
  if (!security) return security.failure();
  for (int attempt = 1;; ++attempt) {
    std::filesystem::path named = parent / (std::string(prefix) + randomDecimal());
    if (!CreateDirectoryW(named.c_str(), security->attributes())) {
      DWORD code = GetLastError();
      if (code != ERROR_ALREADY_EXISTS || attempt == 100) return systemError("mkdir", named, code);
      continue;
    }
    HANDLE opened =
        CreateFileW(named.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, folderFlags, nullptr);
    if (opened != INVALID_HANDLE_VALUE)
      return HeldFolder(reinterpret_cast<std::intptr_t>(opened), named);
    // Between making the folder and opening it, the sweep of an instance
    // starting at the same moment took it for abandoned: it is that sweep's
    // to remove, and this instance takes another number.
    DWORD code = GetLastError();
    bool swept = code == ERROR_SHARING_VIOLATION || code == ERROR_FILE_NOT_FOUND ||
                 code == ERROR_PATH_NOT_FOUND;
    if (!swept || attempt == 100) {
      RemoveDirectoryW(named.c_str());
      return systemError("open", named, code);
    }
  }
}

void HeldFolder::removeIfAbandoned(const std::filesystem::path& folder) {
  // Opening for deletion is what a holder's handle refuses. The folder is
  // then renamed through that handle to a name of this sweep's own, so that no
  // instance can take it while it is removed; the new name still carries the
  // prefix, so a sweep cut short is finished by the next start.
  std::filesystem::path doomed;
  {
    win32::Handle opened(CreateFileW(folder.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, folderFlags, nullptr));
    if (!opened) return;
    BY_HANDLE_FILE_INFORMATION status{};
    // Only a plain folder is ever removed: never a file, a link or a junction.
    if (!GetFileInformationByHandle(opened.get(), &status) ||
        (status.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (status.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
      return;
    doomed = folder.parent_path() / (std::string(instanceTempPrefix) + "gone-" + randomDecimal());
    if (!renameOpened(opened.get(), doomed)) return;
  }
  // Listing the folder to empty it needs the deleting handle closed.
  removeTree(doomed);
}
