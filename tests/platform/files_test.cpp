#include "platform/files.h"

#include "support/scratch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

unsigned permissionsOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 0777;
}

mode_t currentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

bool allDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether the process's descriptor for `path` carries close-on-exec.
std::optional<bool> closeOnExecOf(const fs::path& path) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    if (fs::read_symlink(entry.path(), ignored) != path) continue;
    int fd = std::stoi(entry.path().filename().string());
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
  }
  return std::nullopt;
}

class FilesTest : public ::testing::Test {
 protected:
  fs::path at(const std::string& name) const { return dir_.path() / name; }

  support::ScratchDir dir_;
};

TEST_F(FilesTest, TempDirIsNamedByPrefixAndNumberPrivateAndRemovedWithContents) {
  fs::path path;
  {
    auto dir = TempDir::create("nalumir-test-");
    ASSERT_TRUE(dir) << dir.error();
    path = dir->path();
    EXPECT_EQ(path.parent_path(), systemTempDir());
    std::string name = path.filename().string();
    ASSERT_TRUE(name.starts_with("nalumir-test-")) << name;
    EXPECT_TRUE(allDigits(name.substr(std::string_view("nalumir-test-").size()))) << name;
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(permissionsOf(path), 0700u);

    fs::create_directories(path / "a" / "b");
    writeText(path / "a" / "b" / "deep.txt", "x");
    writeText(path / "top.txt", "y");
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(FilesTest, TempDirsAreDistinctAndAMovedFromOwnerRemovesNothing) {
  auto first = TempDir::create("nalumir-test-");
  auto second = TempDir::create("nalumir-test-");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->path(), second->path());

  fs::path path = first->path();
  {
    TempDir taken(std::move(*first));
    EXPECT_EQ(taken.path(), path);
    EXPECT_TRUE(first->path().empty());
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(FilesTest, TempDirFollowsTmpdirAndNamesTheFolderItCouldNotMake) {
  {
    support::EnvironmentOverride tmpdir("TMPDIR", dir_.path());
    EXPECT_EQ(systemTempDir(), dir_.path());
    auto dir = TempDir::create("nalumir-");
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(dir->path().parent_path(), dir_.path());
  }
  {
    support::EnvironmentOverride tmpdir("TMPDIR", at("missing"));
    auto dir = TempDir::create("nalumir-");
    ASSERT_FALSE(dir);
    std::string prefix = "mkdir " + at("missing").string() + "/nalumir-";
    EXPECT_TRUE(dir.error().starts_with(prefix)) << dir.error();
    EXPECT_TRUE(dir.error().ends_with(": No such file or directory")) << dir.error();
  }
  {
    support::EnvironmentOverride tmpdir("TMPDIR", "");
    EXPECT_EQ(systemTempDir(), fs::path("/tmp"));
  }
}

TEST_F(FilesTest, ExclusiveCreateMakesAPrivateFileAndRefusesAnExistingOne) {
  auto created = File::create(at("spill"), File::Create::exclusivePrivate);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(permissionsOf(at("spill")), 0600u);

  auto again = File::create(at("spill"), File::Create::exclusivePrivate);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "open " + at("spill").string() + ": File exists");
}

TEST_F(FilesTest, TruncatingCreateEmptiesAnExistingFileWithOpenPermissions) {
  writeText(at("input.jpg"), "old contents");
  auto file = File::create(at("input.jpg"), File::Create::truncate);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(fs::file_size(at("input.jpg")), 0u);
  ASSERT_TRUE(file->writeAll("new"));
  ASSERT_TRUE(file->close());
  EXPECT_EQ(readText(at("input.jpg")), "new");

  auto fresh = File::create(at("fresh.png"), File::Create::truncate);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(permissionsOf(at("fresh.png")), 0666u & ~currentUmask());
}

TEST_F(FilesTest, WritesReadsSeeksAndReportsSizeAndTime) {
  auto file = File::create(at("data"), File::Create::truncate);
  ASSERT_TRUE(file);
  std::string bytes(100000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(file->writeAll(bytes));

  auto info = file->info();
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->size, bytes.size());
  struct stat status {};
  ASSERT_EQ(::stat(at("data").c_str(), &status), 0);
  EXPECT_EQ(info->modified, status.st_mtime);

  ASSERT_TRUE(file->seek(99990));
  char tail[32];
  auto got = file->read(tail);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string_view(tail, *got), std::string_view(bytes).substr(99990));
  got = file->read(tail);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);

  auto reader = File::openRead(at("data"));
  ASSERT_TRUE(reader);
  std::string back;
  char chunk[4096];
  for (;;) {
    auto n = reader->read(chunk);
    ASSERT_TRUE(n) << n.error();
    if (*n == 0) break;
    back.append(chunk, *n);
  }
  EXPECT_EQ(back, bytes);
}

TEST_F(FilesTest, DescriptorsAreCloseOnExecAndClosedByTheirOwner) {
  {
    auto file = File::create(at("a"), File::Create::truncate);
    ASSERT_TRUE(file);
    EXPECT_EQ(closeOnExecOf(at("a")), std::optional<bool>(true));
    auto reader = File::openRead(at("a"));
    ASSERT_TRUE(reader);
    File moved(std::move(*reader));
    ASSERT_TRUE(file->close());
    EXPECT_EQ(closeOnExecOf(at("a")), std::optional<bool>(true));  // the reader's
  }
  EXPECT_EQ(closeOnExecOf(at("a")), std::nullopt);
}

TEST_F(FilesTest, ErrorTextsNameTheOperationAndThePath) {
  fs::path missing = at("missing.jpg");
  auto opened = File::openRead(missing);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "open " + missing.string() + ": No such file or directory");

  auto status = pathStatus(missing);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "stat " + missing.string() + ": No such file or directory");
  EXPECT_TRUE(pathStatus(dir_.path()));

  auto inMissingFolder = File::create(at("no/such/dir/input.jpg"), File::Create::truncate);
  ASSERT_FALSE(inMissingFolder);
  EXPECT_EQ(inMissingFolder.error(),
            "open " + at("no/such/dir/input.jpg").string() + ": No such file or directory");

  auto readOnly = File::openRead(dir_.path());  // a folder opens but cannot be read
  ASSERT_TRUE(readOnly);
  char byte;
  auto read = readOnly->read({&byte, 1});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "read " + dir_.path().string() + ": Is a directory");

  if (::geteuid() != 0) {  // permissions do not bind root
    fs::create_directory(at("locked"));
    fs::permissions(at("locked"), fs::perms::owner_read | fs::perms::owner_exec);
    auto denied = File::create(at("locked") / "input.jpg", File::Create::truncate);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(),
              "open " + (at("locked") / "input.jpg").string() + ": Permission denied");
    fs::permissions(at("locked"), fs::perms::owner_all);
  }
}

TEST(RandomDecimal, IsAnUnsigned32BitNumberThatVaries) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string number = randomDecimal();
    ASSERT_TRUE(allDigits(number)) << number;
    EXPECT_LE(std::stoull(number), 4294967295ull);
    seen.insert(number);
  }
  EXPECT_GT(seen.size(), 190u);
}

// Programs here take any path as bytes: nothing is shortened or refused.
TEST(AnsiPath, IsThePathItselfForAnyLetters) {
  for (const fs::path& path : {fs::path("/tmp/Иван Петров/result.png"), fs::path("李明/工具"),
                               fs::path("/nowhere/at/all/x.png")})
    EXPECT_EQ(ansiPath(path), path);
}

}  // namespace
