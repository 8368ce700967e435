#pragma once
// Whether the Windows tests run under Wine, which lacks a few of Windows'
// behaviours; the tests that meet one say so where they step around it.

#include "platform/win32.h"

namespace support {

inline bool underWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

}  // namespace support
