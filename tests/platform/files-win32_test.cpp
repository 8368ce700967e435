// The file layer on Windows: wide paths, private folders and files made
// exclusively, the temporary folder from GetTempPathW, and removal while a
// file is still held open for a moment.

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/win32.h"
#include "support/code_page.h"
#include "support/scratch.h"
#include "support/wine.h"

// After windows.h, which it needs.
#include <aclapi.h>
#include <sddl.h>

namespace fs = std::filesystem;

namespace {

const fs::path cyrillic(u8"Иван Петров");
const fs::path cjk(u8"李明 工具");

// The access list of a file or folder: whether it is protected from
// inheritance, and the SIDs it grants anything to.
struct Access {
  bool isProtected = false;
  std::vector<std::string> granted;
};

Access accessOf(PSECURITY_DESCRIPTOR descriptor) {
  Access access;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  access.isProtected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    wchar_t* sid = nullptr;
    ConvertSidToStringSidW(&ace->SidStart, &sid);
    access.granted.push_back(win32::narrow(sid));
    LocalFree(sid);
  }
  return access;
}

// What the file system keeps for a path; Wine keeps no access lists of its
// own, so there the check is left to the descriptor the layer passes.
std::optional<Access> keptAccessOf(const fs::path& path) {
  if (support::underWine()) return std::nullopt;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    ADD_FAILURE() << "no security information for " << utf8(path);
    return std::nullopt;
  }
  Access access = accessOf(descriptor);
  LocalFree(descriptor);
  return access;
}

std::string currentUserSid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  win32::Handle owner(token);
  char buffer[256];
  DWORD size = sizeof buffer;
  GetTokenInformation(token, TokenUser, buffer, size, &size);
  wchar_t* sid = nullptr;
  ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid);
  std::string text = win32::narrow(sid);
  LocalFree(sid);
  return text;
}

class FilesTest : public ::testing::Test {
 protected:
  fs::path at(const fs::path& name) const { return scratch.path() / name; }
  support::ScratchDir scratch;
};

TEST(PrivateSecurity, GrantsTheCurrentUserAloneAndIsNotWidenedByInheritance) {
  auto security = win32::PrivateSecurity::create();
  ASSERT_TRUE(security) << security.error();
  EXPECT_FALSE(security->attributes()->bInheritHandle);
  Access access = accessOf(security->attributes()->lpSecurityDescriptor);
  EXPECT_TRUE(access.isProtected);
  EXPECT_EQ(access.granted, std::vector<std::string>{currentUserSid()});
}

TEST_F(FilesTest, TempDirIsInTheTempPathPrivateAndRemovedWithItsContents) {
  fs::path path;
  {
    auto dir = TempDir::create("nalumir-");
    ASSERT_TRUE(dir) << dir.error();
    path = dir->path();
    EXPECT_EQ(path.parent_path(), systemTempDir());
    std::string name = utf8(path.filename());
    EXPECT_EQ(name.find_first_not_of("0123456789", 8), std::string::npos) << name;
    if (auto access = keptAccessOf(path)) {
      EXPECT_TRUE(access->isProtected);
      EXPECT_EQ(access->granted, std::vector<std::string>{currentUserSid()});
    }

    fs::create_directories(path / cyrillic / "b");
    support::writeFile(path / cyrillic / "b" / "deep.txt", "x");
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(FilesTest, TheTempPathFollowsTmpAndMayHoldCyrillicLettersAndBlanks) {
  fs::path folder = at(cyrillic / "Temp");
  fs::create_directories(folder);
  std::optional<Result<TempDir>> dir;
  {
    support::EnvironmentOverride tmp("TMP", utf8(folder));
    EXPECT_EQ(systemTempDir(), folder);
    dir.emplace(TempDir::create("nalumir-gpu-"));
  }
  ASSERT_TRUE(*dir) << dir->error();
  EXPECT_EQ((*dir)->path().parent_path(), folder);
}

TEST_F(FilesTest, FilesWithCyrillicNamesAreWrittenReadAndDescribed) {
  fs::create_directories(at(cyrillic));
  fs::path path = at(cyrillic / "фото 1.png");
  auto file = File::create(path, File::Create::truncate);
  ASSERT_TRUE(file) << file.error();
  ASSERT_TRUE(file->writeAll("0123456789"));
  auto info = file->info();
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->size, 10u);
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  EXPECT_LE(std::abs(static_cast<long long>(info->modified - now)), 60);
  ASSERT_TRUE(file->close());

  auto reader = File::openRead(path);
  ASSERT_TRUE(reader) << reader.error();
  ASSERT_TRUE(reader->seek(6));
  char tail[16];
  auto got = reader->read(tail);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string_view(tail, *got), "6789");
  EXPECT_TRUE(pathStatus(path));
}

TEST_F(FilesTest, ExclusiveCreateMakesAPrivateFileAndRefusesAnExistingOne) {
  fs::path path = at("nalumir-upload-1");
  auto created = File::create(path, File::Create::exclusivePrivate);
  ASSERT_TRUE(created) << created.error();
  if (auto access = keptAccessOf(path)) {
    EXPECT_EQ(access->granted, std::vector<std::string>{currentUserSid()});
  }
  auto again = File::create(path, File::Create::exclusivePrivate);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().starts_with("open " + utf8(path) + ": ")) << again.error();
  EXPECT_EQ(again.errorCode(), std::errc::file_exists);
}

TEST_F(FilesTest, ErrorTextsNameTheOperationAndThePathInUtf8) {
  fs::path missing = at(cyrillic / "нет.jpg");
  auto opened = File::openRead(missing);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().starts_with("open " + utf8(missing) + ": ")) << opened.error();
  EXPECT_EQ(opened.errorCode(), std::errc::no_such_file_or_directory);
  auto status = pathStatus(missing);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().starts_with("stat " + utf8(missing) + ": ")) << status.error();
}

// An engine just killed may hold its output file, without sharing deletion,
// for a moment longer: the folder still goes.
TEST_F(FilesTest, RemovalOutlastsAFileHeldOpenForAMoment) {
  fs::path path;
  std::jthread holder;
  {
    auto dir = TempDir::create("nalumir-");
    ASSERT_TRUE(dir) << dir.error();
    path = dir->path();
    fs::path held = path / "result.png";
    HANDLE handle = CreateFileW(held.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    holder = std::jthread([handle] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      CloseHandle(handle);
    });
  }
  EXPECT_FALSE(fs::exists(path));
}

// The instance folder is held against removal and renaming by anyone else
// while its owner lives, yet may be listed and worked in; a folder nobody
// holds is removed with its contents, and nothing but a folder ever is.
TEST_F(FilesTest, OnlyAFolderNobodyHoldsIsRemovedAsAbandoned) {
  fs::create_directories(at("nalumir-run-7") / cyrillic);
  support::writeFile(at("nalumir-run-7") / cyrillic / "photo.jpg", "x");
  support::writeFile(at("nalumir-run-8"), "not a folder");
  fs::path path;
  {
    auto held = HeldFolder::create(scratch.path(), "nalumir-run-");
    ASSERT_TRUE(held) << held.error();
    path = held->path();
    EXPECT_EQ(path.parent_path(), scratch.path());
    std::string name = utf8(path.filename());
    ASSERT_TRUE(name.starts_with(instanceTempPrefix)) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789", 12), std::string::npos) << name;

    fs::create_directories(path / cyrillic);
    support::writeFile(path / cyrillic / "photo.jpg", "x");
    for (const char* folder : {"nalumir-run-7", "nalumir-run-8"})
      HeldFolder::removeIfAbandoned(at(folder));
    HeldFolder::removeIfAbandoned(path);
    EXPECT_FALSE(fs::exists(at("nalumir-run-7")));
    EXPECT_TRUE(fs::is_regular_file(at("nalumir-run-8")));
    EXPECT_TRUE(fs::exists(path / cyrillic / "photo.jpg"));
    EXPECT_FALSE(MoveFileW(path.c_str(), at("moved").c_str()));
    std::error_code error;
    EXPECT_EQ(std::distance(fs::directory_iterator(path, error), fs::directory_iterator()), 1);
    EXPECT_FALSE(error) << error.message();
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(support::entriesWithPrefix(scratch.path(), ""),
            std::vector<std::string>{"nalumir-run-8"});
}

// Folders named with letters outside the ANSI code page (in Wine's default
// locale, 1252, both these) are handed over through their short names, and
// nothing else is changed: the file's own name stays, also for a result
// that does not exist yet, and a path that fits comes back as it is.
TEST_F(FilesTest, AnsiPathFitsTheCodePageAndNamesTheSameFile) {
  for (const fs::path& name : {cyrillic, cjk}) {
    fs::path folder = at(name) / "photos";
    fs::create_directories(folder);
    support::writeFile(folder / "input.jpeg", "x");
    for (const fs::path& path : {folder, folder / "input.jpeg", folder / "result.png"}) {
      auto handed = ansiPath(path);
      ASSERT_TRUE(handed) << utf8(path);
      EXPECT_TRUE(support::fitsAnsiCodePage(*handed)) << utf8(*handed);
      if (support::fitsAnsiCodePage(path)) {
        EXPECT_EQ(*handed, path);
      }
      EXPECT_EQ(handed->filename(), path.filename()) << utf8(*handed);
      EXPECT_TRUE(fs::equivalent(handed->parent_path(), path.parent_path())) << utf8(*handed);
    }
    std::string handedFolder = utf8(*ansiPath(folder));
    EXPECT_TRUE(handedFolder.ends_with("\\photos")) << handedFolder;
    EXPECT_EQ(handedFolder.find(utf8(name)) == std::string::npos, !support::fitsAnsiCodePage(name))
        << handedFolder;
  }
  for (const fs::path& fits : {fs::path("C:\\windows\\temp\\photo.png"), fs::path("models"),
                               fs::path("nalumir-1\\input.png")})
    EXPECT_EQ(ansiPath(fits), fits);
  // Nothing to take a short name from: a folder that does not exist, or a
  // path relative to a folder that the caller alone knows.
  for (const fs::path& unreachable : {fs::path("C:\\") / cjk / "result.png", cjk / "result.png",
                                      at(fs::path(u8"不在") / "x.png")})
    if (!support::fitsAnsiCodePage(unreachable)) {
      EXPECT_FALSE(ansiPath(unreachable)) << utf8(unreachable);
    }
}

}  // namespace
