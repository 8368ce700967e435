// The file layer's contract, the same on every platform: temporary and held
// folders, files made exclusively or emptied, reading and writing, and error
// texts that name the operation and the path. Names hold Cyrillic letters
// and blanks throughout, as a user's folders do. What differs per platform
// comes from files_test.h.

#include "platform/files.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files_test.h"
#include "support/scratch.h"

namespace fs = std::filesystem;

namespace {

// The u8 literal fixes the name as UTF-8 for the path; a plain literal would be read in the active
// code page on Windows.
const fs::path cyrillic(u8"Иван Петров");

// Empty text must fail by itself, since find_first_not_of also returns npos for it: "42" passes,
// "4a" and "" do not. A folder name that ends right after its prefix is caught this way.
bool allDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// An error of the form "<operation> <path>: <reason>" that keeps the system's code.
template <class T>
::testing::AssertionResult isSystemError(const Result<T>& result, std::string_view operation,
                                         const fs::path& path, std::errc code) {
  if (result) return ::testing::AssertionFailure() << "no error";
  std::string prefix = std::string(operation) + " " + utf8(path) + ": ";
  if (!result.error().starts_with(prefix)) {
    return ::testing::AssertionFailure()
           << "\"" << result.error() << "\" lacks \"" << prefix << "\"";
  }
  // Comparing with std::errc goes through the portable error condition, so each platform's own
  // code for the same failure can match.
  if (result.errorCode() != code) {
    return ::testing::AssertionFailure() << result.error() << ": code " << result.errorCode();
  }
  // The prefix check above has already returned on a mismatch, so the text is at least as long as
  // the prefix and substr cannot throw.
  return this_platform::isReasonFor(std::string_view(result.error()).substr(prefix.size()), code);
}

// GoogleTest builds a new fixture for each test, so files made through at() in one test do not
// meet those of another.
class FilesTest : public ::testing::Test {
 protected:
  // The name has to be relative: operator/ drops the left side when the right one is absolute.
  fs::path at(const fs::path& name) const { return scratch.path() / name; }

  support::ScratchDir scratch;
};

TEST_F(FilesTest, TempDirIsNamedByPrefixAndNumberPrivateAndRemovedWithContents) {
  // Declared outside the block so that the path can still be checked once the owner is gone.
  fs::path path;
  {
    auto dir = TempDir::create("nalumir-test-");
    ASSERT_TRUE(dir) << dir.error();
    path = dir->path();
    EXPECT_EQ(path.parent_path(), systemTempDir());
    std::string name = utf8(path.filename());
    ASSERT_TRUE(name.starts_with("nalumir-test-")) << name;
    EXPECT_TRUE(allDigits(name.substr(std::string_view("nalumir-test-").size()))) << name;
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_TRUE(this_platform::isPrivate(path));

    // Nested folders with files at two depths make the removal recurse; removing a single empty
    // folder would not be enough.
    fs::create_directories(path / cyrillic / "b");
    support::writeFile(path / cyrillic / "b" / "deep.txt", "x");
    support::writeFile(path / "top.txt", "y");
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
    // The folder now belongs to the inner object and goes when the block ends, while the emptied
    // owner lives on until the end of the test.
    TempDir taken(std::move(*first));
    EXPECT_EQ(taken.path(), path);
    EXPECT_TRUE(first->path().empty());
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(FilesTest, TempDirFollowsTheSystemsVariableAndNamesTheFolderItCouldNotMake) {
  fs::path folder = at(cyrillic / "Temp");
  fs::create_directories(folder);
  // The optional lets the folder be made inside the block, under the override, and be examined
  // after that override's scope has ended.
  std::optional<Result<TempDir>> dir;
  {
    support::EnvironmentOverride temp(this_platform::tempVariable, utf8(folder));
    EXPECT_EQ(systemTempDir(), folder);
    dir.emplace(TempDir::create("nalumir-"));
  }
  ASSERT_TRUE(*dir) << dir->error();
  EXPECT_EQ((*dir)->path().parent_path(), folder);

  support::EnvironmentOverride temp(this_platform::tempVariable, utf8(at("missing")));
  auto missing = TempDir::create("nalumir-");
  ASSERT_FALSE(missing);
  // The prefix stops before the number, which the test cannot know. That is why isSystemError,
  // which needs the whole path, does not serve here.
  std::string prefix = "mkdir " + utf8(at("missing") / "nalumir-");
  EXPECT_TRUE(missing.error().starts_with(prefix)) << missing.error();
  EXPECT_EQ(missing.errorCode(), std::errc::no_such_file_or_directory) << missing.error();
  std::string_view reason(missing.error());
  // The reason starts after the last ": ", as the path before it ends in an unknown number. If
  // there were none, npos + 2 would wrap to 1, and min keeps the cut within even an empty text.
  reason.remove_prefix(std::min(reason.size(), reason.rfind(": ") + 2));
  EXPECT_TRUE(this_platform::isReasonFor(reason, std::errc::no_such_file_or_directory));
}

TEST_F(FilesTest, ExclusiveCreateMakesAPrivateFileAndRefusesAnExistingOne) {
  fs::create_directories(at(cyrillic));
  fs::path path = at(cyrillic / "nalumir-upload-1");
  auto created = File::create(path, File::Create::exclusivePrivate);
  ASSERT_TRUE(created) << created.error();
  EXPECT_TRUE(this_platform::isPrivate(path));

  auto again = File::create(path, File::Create::exclusivePrivate);
  EXPECT_TRUE(isSystemError(again, "open", path, std::errc::file_exists));
}

TEST_F(FilesTest, TruncatingCreateEmptiesAnExistingFile) {
  support::writeFile(at("input.jpg"), "old contents");
  auto file = File::create(at("input.jpg"), File::Create::truncate);
  ASSERT_TRUE(file) << file.error();
  // Checked before the first write, so it is the opening itself that must have emptied the file.
  EXPECT_EQ(fs::file_size(at("input.jpg")), 0u);
  ASSERT_TRUE(file->writeAll("new"));
  ASSERT_TRUE(file->close());
  // Had the old bytes stayed, writing three over them would give "new contents".
  EXPECT_EQ(support::readFile(at("input.jpg")), "new");
}

TEST_F(FilesTest, WritesReadsSeeksAndReportsSizeAndTime) {
  fs::create_directories(at(cyrillic));
  fs::path path = at(cyrillic / "фото 1.png");
  auto file = File::create(path, File::Create::truncate);
  ASSERT_TRUE(file) << file.error();
  std::string bytes(100000, '\0');
  // Seven is odd, so the values run through all 256 bytes before they repeat. Zeros and line ends
  // are among them (index 38 gives 266, which is 10 as a byte), so a text-mode translation would
  // show.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(file->writeAll(bytes));

  auto info = file->info();
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->size, bytes.size());
  // File times can be finer than a time_t, so the expected time is cut down to whole seconds
  // first.
  auto modified = std::chrono::floor<std::chrono::seconds>(
      std::chrono::file_clock::to_sys(fs::last_write_time(path)));
  EXPECT_EQ(info->modified, std::chrono::system_clock::to_time_t(modified));

  // Ten of the 100000 bytes remain from here, so a read into 32 bytes gives 10 and the next one
  // gives 0: the end is a count of zero, not an error.
  ASSERT_TRUE(file->seek(99990));
  char tail[32];
  auto got = file->read(tail);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string_view(tail, *got), std::string_view(bytes).substr(99990));
  got = file->read(tail);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);
  ASSERT_TRUE(file->close());

  auto reader = File::openRead(path);
  ASSERT_TRUE(reader) << reader.error();
  std::string back;
  char chunk[4096];
  // A read may return less than the chunk holds, so only n bytes are appended and zero alone ends
  // the loop. At 4096 bytes a time this takes at least 25 reads.
  for (;;) {
    auto n = reader->read(chunk);
    ASSERT_TRUE(n) << n.error();
    if (*n == 0) break;
    back.append(chunk, *n);
  }
  EXPECT_EQ(back, bytes);
  EXPECT_TRUE(pathStatus(path));
}

TEST_F(FilesTest, ErrorTextsNameTheOperationAndThePath) {
  // The Cyrillic folder is not made in this test, so the parent is missing as well as the file.
  fs::path missing = at(cyrillic / "нет.jpg");
  EXPECT_TRUE(isSystemError(File::openRead(missing), "open", missing,
                            std::errc::no_such_file_or_directory));
  EXPECT_TRUE(
      isSystemError(pathStatus(missing), "stat", missing, std::errc::no_such_file_or_directory));
  EXPECT_TRUE(pathStatus(scratch.path()));

  // Creating a file does not make the folders above it.
  fs::path inMissingFolder = at(fs::path("no") / "such" / "dir" / "input.jpg");
  EXPECT_TRUE(isSystemError(File::create(inMissingFolder, File::Create::truncate), "open",
                            inMissingFolder, std::errc::no_such_file_or_directory));
}

TEST(RandomDecimal, IsAnUnsigned32BitNumberThatVaries) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string number = randomDecimal();
    ASSERT_TRUE(allDigits(number)) << number;
    // stoull reads 64 bits, so a number just past the limit, such as 4294967296, is parsed and
    // then fails the comparison.
    EXPECT_LE(std::stoull(number), 4294967295ull);
    seen.insert(number);
  }
  // Allows a few repeats, since random numbers may collide, though among 200 evenly spread 32-bit
  // values even one is very unlikely.
  EXPECT_GT(seen.size(), 190u);
}

// A held folder may be worked in while its owner lives; a folder nobody
// holds is removed with its contents, and nothing but a folder ever is.
TEST_F(FilesTest, OnlyAFolderNobodyHoldsIsRemovedAsAbandoned) {
  const std::string abandoned = std::string(instanceTempPrefix) + "7";
  const std::string notAFolder = std::string(instanceTempPrefix) + "8";
  fs::create_directories(at(abandoned) / cyrillic);
  support::writeFile(at(abandoned) / cyrillic / "photo.jpg", "x");
  // A plain file whose name has the same form as a folder's, so the name alone must not decide the
  // removal.
  support::writeFile(at(notAFolder), "not a folder");
  fs::path path;
  {
    auto held = HeldFolder::create(scratch.path(), instanceTempPrefix);
    ASSERT_TRUE(held) << held.error();
    path = held->path();
    EXPECT_EQ(path.parent_path(), scratch.path());
    std::string name = utf8(path.filename());
    ASSERT_TRUE(name.starts_with(instanceTempPrefix)) << name;
    EXPECT_TRUE(allDigits(name.substr(instanceTempPrefix.size()))) << name;
    EXPECT_TRUE(this_platform::isPrivate(path));

    fs::create_directories(path / cyrillic);
    support::writeFile(path / cyrillic / "photo.jpg", "x");
    for (const auto& folder : {abandoned, notAFolder}) HeldFolder::removeIfAbandoned(at(folder));
    // The holder is this very process, so the hold has to count against its own calls too.
    HeldFolder::removeIfAbandoned(path);
    EXPECT_FALSE(fs::exists(at(abandoned)));
    EXPECT_TRUE(fs::is_regular_file(at(notAFolder)));
    // The contents are checked because a removal could empty the folder and fail only at the
    // folder itself.
    EXPECT_EQ(support::readFile(path / cyrillic / "photo.jpg"), "x");
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(support::entriesWithPrefix(scratch.path(), ""), std::vector<std::string>{notAFolder});
}

}  // namespace
