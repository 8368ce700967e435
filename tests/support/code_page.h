#pragma once
// What a Windows program that reads its command line in the ANSI code page
// makes of a path.

#include <filesystem>
#include <string>

#include "platform/win32.h"

namespace support {

// Whether the path's letters reach such a program unchanged: none of them
// replaced by "?" or by a look-alike.
inline bool fitsAnsiCodePage(const std::filesystem::path& path) {
  if (GetACP() == CP_UTF8) return true;
  const std::wstring& text = path.native();
  BOOL replaced = FALSE;
  int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(),
                                 static_cast<int>(text.size()), nullptr, 0, nullptr, &replaced);
  return size > 0 && !replaced;
}

}  // namespace support
