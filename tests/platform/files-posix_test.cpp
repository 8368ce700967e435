// The file layer on POSIX: what the shared suite expects here, and what only
// POSIX has: permission bits and the umask, close-on-exec descriptors seen
// through /proc, and paths that every program takes as they are.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "files_test.h"
#include "platform/files.h"
#include "support/scratch.h"

namespace fs = std::filesystem;

namespace {

// Supplies the values and checks that the shared file suite takes from this platform, and tests
// what the file layer does on POSIX alone. Permissions are read with stat and cut down to the nine
// rwx bits, both for isPrivate and for the umask test. Descriptors are looked up by path in
// /proc/self/fd, so those checks need a system that has it. FilesOnPosix gives each test a scratch
// folder of its own.
unsigned permissionsOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 0777;
}

}  // namespace

namespace this_platform {

const std::string tempVariable = "TMPDIR";

::testing::AssertionResult isPrivate(const fs::path& path) {
  // The match is exact, so permissions tighter than expected fail as well. A folder needs its
  // execute bit to be entered, hence 0700 against 0600.
  unsigned expected = fs::is_directory(path) ? 0700u : 0600u;
  unsigned permissions = permissionsOf(path);
  if (permissions == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << path << " has permissions " << std::oct << permissions;
}

::testing::AssertionResult isReasonFor(std::string_view reason, std::errc code) {
  std::string expected = std::make_error_code(code).message();
  if (reason == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << reason << "\" is not \"" << expected << "\"";
}

}  // namespace this_platform

namespace {

mode_t currentUmask() {
  // The umask can only be read by setting it, so it is put back at once. A file that another
  // thread created in between would get no mask.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Whether the process's descriptor for `path` carries close-on-exec.
std::optional<bool> closeOnExecOf(const fs::path& path) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    // A link that cannot be read gives an empty path and is passed over. The links hold absolute,
    // resolved paths, so the path looked for must be one too.
    if (fs::read_symlink(entry.path(), ignored) != path) continue;
    int fd = std::stoi(entry.path().filename().string());
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
  }
  return std::nullopt;
}

class FilesOnPosix : public ::testing::Test {
 protected:
  fs::path at(const std::string& name) const { return dir_.path() / name; }

  support::ScratchDir dir_;
};

TEST_F(FilesOnPosix, AnEmptyTmpdirMeansSlashTmp) {
  support::EnvironmentOverride tmpdir("TMPDIR", "");
  EXPECT_EQ(systemTempDir(), fs::path("/tmp"));
}

TEST_F(FilesOnPosix, TruncatingCreateGivesANewFileOpenPermissions) {
  auto fresh = File::create(at("fresh.png"), File::Create::truncate);
  ASSERT_TRUE(fresh) << fresh.error();
  // With a umask of 022, for example, this is 0644.
  EXPECT_EQ(permissionsOf(at("fresh.png")), 0666u & ~currentUmask());
}

TEST_F(FilesOnPosix, DescriptorsAreCloseOnExecAndClosedByTheirOwner) {
  {
    auto file = File::create(at("a"), File::Create::truncate);
    ASSERT_TRUE(file);
    EXPECT_EQ(closeOnExecOf(at("a")), std::optional<bool>(true));
    auto reader = File::openRead(at("a"));
    ASSERT_TRUE(reader);
    // Moving must hand the descriptor over without closing it. Once file is closed, the only
    // descriptor left to find is the one that moved owns.
    File moved(std::move(*reader));
    ASSERT_TRUE(file->close());
    EXPECT_EQ(closeOnExecOf(at("a")), std::optional<bool>(true));  // the reader's
  }
  EXPECT_EQ(closeOnExecOf(at("a")), std::nullopt);
}

TEST_F(FilesOnPosix, AFolderOpensButCannotBeReadAndALockedOneRefusesFiles) {
  auto readOnly = File::openRead(dir_.path());
  // POSIX lets a folder be opened for reading; only the read itself fails.
  ASSERT_TRUE(readOnly);
  char byte;
  auto read = readOnly->read({&byte, 1});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "read " + dir_.path().string() + ": Is a directory");

  if (::geteuid() != 0) {  // permissions do not bind root
    fs::create_directory(at("locked"));
    // Without the write bit the folder can be listed and entered, but no file can be created in
    // it.
    fs::permissions(at("locked"), fs::perms::owner_read | fs::perms::owner_exec);
    auto denied = File::create(at("locked") / "input.jpg", File::Create::truncate);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(),
              "open " + (at("locked") / "input.jpg").string() + ": Permission denied");
    fs::permissions(at("locked"), fs::perms::owner_all);
  }
}

// Programs here take any path as bytes: nothing is shortened or refused.
TEST(AnsiPath, IsThePathItselfForAnyLetters) {
  // The second path is relative and must come back so, not made absolute.
  for (const fs::path& path : {fs::path("/tmp/Иван Петров/result.png"), fs::path("李明/工具"),
                               fs::path("/nowhere/at/all/x.png")})
    EXPECT_EQ(ansiPath(path), path);
}

}  // namespace
