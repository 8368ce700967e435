// The temporary folder and a file's access on Windows.

#include <aclapi.h>

#include <vector>

#include "platform/files.h"
#include "platform/win32.h"
#include "support/scratch.h"
#include "support/wine.h"

namespace support {

// GetTempPath reads TMP first, then TEMP.
TempDirOverride::TempDirOverride(const fs::path& dir) {
  first_.emplace("TMP", utf8(dir));
  second_.emplace("TEMP", utf8(dir));
}

// Its access list, which must grant the current user alone.
std::optional<bool> ownerAlone(const fs::path& path) {
  if (underWine()) return std::nullopt;
  HANDLE rawToken = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &rawToken)) return false;
  win32::Handle token(rawToken);
  std::vector<unsigned char> user(256);
  DWORD size = static_cast<DWORD>(user.size());
  if (!GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) return false;
  PSID self = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;

  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &list, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  bool alone = list != nullptr && list->AceCount > 0;
  for (WORD i = 0; alone && i < list->AceCount; ++i) {
    void* ace = nullptr;
    alone = GetAce(list, i, &ace) &&
            static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE &&
            EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, self);
  }
  LocalFree(descriptor);
  return alone;
}

void placeFolder(const fs::path& from, const fs::path& at) {
  fs::copy(from, at, fs::copy_options::recursive);
}

}  // namespace support
