// The built nalumir.exe as Windows sees it: a 64-bit image for the windowed
// subsystem, with one icon group of six PNG images, the largest the served
// icon byte for byte.

#include <gtest/gtest.h>

#include <set>

#include "platform/win32.h"
#include "server/resources.h"
#include "support/scratch.h"

namespace {

#pragma pack(push, 2)
// Checks the built program in two ways: its raw bytes for the DOS and NT headers, and its
// resources through a module handle. The icon group is a header followed by entries, and each
// entry's id leads to the icon resource with the picture itself. These structs are laid straight
// over the resource bytes, so the packing matters: an entry takes 14 bytes, where default
// alignment would pad it to 16.
struct GroupEntry {
  BYTE width;
  BYTE height;
  BYTE colours;
  BYTE reserved;
  WORD planes;
  WORD bitsPerPixel;
  DWORD size;
  WORD id;
};
struct GroupHeader {
  WORD reserved;
  WORD type;
  WORD count;
};
#pragma pack(pop)

// RT_ICON and RT_GROUP_ICON as the wide functions take them.
const LPCWSTR iconType = MAKEINTRESOURCEW(3);
const LPCWSTR groupType = MAKEINTRESOURCEW(14);

// The view points into the loaded module and is good only until FreeLibrary. A resource that is
// not found gives an empty view, which the callers' size checks catch.
std::string_view resource(HMODULE module, LPCWSTR name, LPCWSTR type) {
  HRSRC found = FindResourceW(module, name, type);
  if (found == nullptr) return {};
  HGLOBAL loaded = LoadResource(module, found);
  return {static_cast<const char*>(LockResource(loaded)), SizeofResource(module, found)};
}

// The vector's address travels through the LONG_PTR argument. A name may be a small integer
// instead of a pointer to text, and is then stored as "#1" for id 1; returning TRUE keeps the
// enumeration going.
BOOL CALLBACK collectName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR names) {
  reinterpret_cast<std::vector<std::wstring>*>(names)->push_back(
      IS_INTRESOURCE(name) ? L"#" + std::to_wstring(reinterpret_cast<ULONG_PTR>(name)) : name);
  return TRUE;
}

TEST(Executable, IsA64BitWindowedProgram) {
  std::string image = support::readFile(NALUMIR_EXE);
  ASSERT_GT(image.size(), 0x400u);
  auto& dos = *reinterpret_cast<const IMAGE_DOS_HEADER*>(image.data());
  ASSERT_EQ(dos.e_magic, IMAGE_DOS_SIGNATURE);
  // e_lfanew is the offset of the NT headers from the start of the image.
  auto& nt = *reinterpret_cast<const IMAGE_NT_HEADERS64*>(image.data() + dos.e_lfanew);
  ASSERT_EQ(nt.Signature, IMAGE_NT_SIGNATURE);
  EXPECT_EQ(nt.FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
  EXPECT_EQ(nt.OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC);  // PE32+
  EXPECT_EQ(nt.OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

TEST(Executable, CarriesOneIconGroupOfSixPngImages) {
  std::wstring path = win32::widen(NALUMIR_EXE);
  // Mapped as data, the program's code is not run.
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr);
  std::vector<std::wstring> groups;
  EnumResourceNamesW(module, groupType, collectName, reinterpret_cast<LONG_PTR>(&groups));
  ASSERT_EQ(groups.size(), 1u);

  std::string_view group = resource(module, MAKEINTRESOURCEW(1), groupType);
  ASSERT_GE(group.size(), sizeof(GroupHeader));
  auto& header = *reinterpret_cast<const GroupHeader*>(group.data());
  EXPECT_EQ(header.type, 1);
  ASSERT_EQ(header.count, 6);
  // Six entries make 6 + 6 * 14 = 90 bytes; the loop below relies on this size.
  ASSERT_EQ(group.size(), sizeof(GroupHeader) + 6 * sizeof(GroupEntry));
  auto* entries = reinterpret_cast<const GroupEntry*>(group.data() + sizeof(GroupHeader));

  std::set<int> sizes;
  for (int i = 0; i < 6; ++i) {
    const GroupEntry& entry = entries[i];
    // A byte cannot hold 256, so the format writes that width as 0.
    int size = entry.width == 0 ? 256 : entry.width;
    SCOPED_TRACE(size);
    sizes.insert(size);
    EXPECT_EQ(entry.width, entry.height);
    EXPECT_EQ(entry.bitsPerPixel, 32);
    std::string_view png = resource(module, MAKEINTRESOURCEW(entry.id), iconType);
    ASSERT_EQ(png.size(), entry.size);
    // The signature, chunk length, chunk type, width, height, bit depth and colour type fill the
    // first 26 bytes.
    ASSERT_GT(png.size(), 26u);
    EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    std::string ihdr(png.substr(16, 10));
    std::uint32_t width = 0;
    // PNG numbers put the high byte first: 0, 0, 1, 0 gives 256.
    for (int b = 0; b < 4; ++b) width = width << 8 | static_cast<unsigned char>(ihdr[b]);
    EXPECT_EQ(width, static_cast<std::uint32_t>(size));
    EXPECT_EQ(ihdr[8], 8);  // bit depth
    EXPECT_EQ(ihdr[9], 6);  // true colour with alpha: 32 bits per pixel
    if (size == 256) {
      EXPECT_TRUE(png == resources::appIcon);
    }
  }
  // A set drops duplicates, so a repeated size would leave another one missing here.
  EXPECT_EQ(sizes, (std::set<int>{16, 32, 48, 64, 128, 256}));
  // Comes last because the views above point into the module.
  FreeLibrary(module);
}

}  // namespace
