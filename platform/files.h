#pragma once
// Files and folders, with error texts of the form "<operation> <path>: <reason>".

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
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

// A stretch of a file, or bytes of their own in its place: what a file
// becomes when something is put into it on its way out.
struct FilePiece {
  std::uint64_t offset = 0;  // in the file, when `bytes` is empty
  std::uint64_t length = 0;
  std::string bytes;
};

// The system's temporary folder.
std::filesystem::path systemTempDir();

// A folder that this process holds for the rest of its life: locked so that
// other processes can tell it is in use, and the lock dropped by the system
// however the process ends (a kill included). Each platform implements these
// three: create, removeIfAbandoned, and the destructor, which unlocks and
// removes.
//   POSIX: flock() on the folder's own descriptor, taken before the folder
//   gets its name (it is made under a hidden name and renamed once locked).
//   Windows: a handle on the folder that shares reading and writing but not
//   deletion, so that nobody can open the folder to remove or rename it.
class HeldFolder {
 public:
  // prefix + a random decimal number in `parent`, private to this user.
  static Result<HeldFolder> create(const std::filesystem::path& parent, std::string_view prefix);
  // Removes the folder with everything in it unless a running process holds
  // it. Anything that cannot be judged (not a folder, another user's) is left
  // alone.
  static void removeIfAbandoned(const std::filesystem::path& folder);

  HeldFolder(HeldFolder&& other) noexcept;
  HeldFolder& operator=(HeldFolder&&) = delete;
  ~HeldFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  HeldFolder(std::intptr_t handle, std::filesystem::path path);
  std::intptr_t handle_;
  std::filesystem::path path_;
};

// Every temporary entry of a running instance goes into one folder of its
// own, "nalumir-run-" and a number in the system's temporary folder, held
// for the instance's life. Called once at start, before any other thread:
// removes the folders of instances that no longer run (never a held one),
// then makes this instance's. Without it, or when the folder cannot be made,
// temporary entries go straight into the system's temporary folder.
void claimInstanceTempDir();
inline constexpr std::string_view instanceTempPrefix = "nalumir-run-";

// Removes this instance's folder with everything in it, on the way out:
// the process ends right after, whatever its threads were doing there.
void removeInstanceTempDir();

// Where temporary entries go: this instance's folder once claimed, else the
// system's temporary folder.
std::filesystem::path tempRoot();

// A folder named prefix + a random decimal number in tempRoot(), created
// exclusively (a fresh number on a clash) and private to this user;
// removed with everything in it when the owner goes.
class TempDir {
 public:
  static Result<TempDir> create(std::string_view prefix);
  // The same in another parent folder.
  static Result<TempDir> create(std::string_view prefix, const std::filesystem::path& parent);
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

// A form of `path` that a program can open when it reads its command line in
// the system's ANSI code page, as programs built for narrow arguments do on
// Windows: the path itself when every letter of it is in that code page
// (then handed over unchanged); else the path with the short (8.3) name in
// place of each folder or file name that does not fit, where the volume
// keeps short names. A file not made yet (a result to be written) needs a
// name that fits, under a folder that has such a form. Empty when there is
// no form that fits, as on a volume that keeps no short names. A relative
// path is judged by its letters alone. Elsewhere every program takes any
// path, and it comes back as it is.
std::optional<std::filesystem::path> ansiPath(const std::filesystem::path& path);
