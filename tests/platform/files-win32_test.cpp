// The file layer on Windows: what the shared suite expects here, and what
// only Windows has: access lists, removal while a file is still held open for
// a moment, a held folder nobody can move, and short names for programs that
// read their command line in the ANSI code page.

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "files_test.h"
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

}  // namespace

namespace this_platform {

const std::string tempVariable = "TMP";

// Wine keeps no access lists of its own: there only the descriptor that the
// layer passes is checked (PrivateSecurity below).
::testing::AssertionResult isPrivate(const fs::path& path) {
  std::optional<Access> access = keptAccessOf(path);
  if (!access) return ::testing::AssertionSuccess();
  if (fs::is_directory(path) && !access->isProtected) {
    return ::testing::AssertionFailure() << utf8(path) << " inherits access";
  }
  if (access->granted != std::vector<std::string>{currentUserSid()}) {
    return ::testing::AssertionFailure() << utf8(path) << " grants access to others";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult isReasonFor(std::string_view reason, std::errc) {
  if (!reason.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no reason given";
}

}  // namespace this_platform

namespace {

class FilesOnWindows : public ::testing::Test {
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

// An engine just killed may hold its output file, without sharing deletion,
// for a moment longer: the folder still goes.
TEST_F(FilesOnWindows, RemovalOutlastsAFileHeldOpenForAMoment) {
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
// while its owner lives, yet may be listed and worked in.
TEST_F(FilesOnWindows, AHeldFolderCanBeListedButNotMoved) {
  auto held = HeldFolder::create(scratch.path(), instanceTempPrefix);
  ASSERT_TRUE(held) << held.error();
  fs::path path = held->path();
  fs::create_directories(path / cyrillic);
  EXPECT_FALSE(MoveFileW(path.c_str(), at("moved").c_str()));
  std::error_code error;
  EXPECT_EQ(std::distance(fs::directory_iterator(path, error), fs::directory_iterator()), 1);
  EXPECT_FALSE(error) << error.message();
}

// Folders named with letters outside the ANSI code page (in Wine's default
// locale, 1252, both these) are handed over through their short names, and
// nothing else is changed: the file's own name stays, also for a result
// that does not exist yet, and a path that fits comes back as it is.
TEST_F(FilesOnWindows, AnsiPathFitsTheCodePageAndNamesTheSameFile) {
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
