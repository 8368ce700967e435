#pragma once
// What the Windows side of the platform layer shares: text is UTF-8 inside
// the program and UTF-16 only at Windows calls; failures carry the system's
// message; handles have one owner.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace win32 {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// "<what>: <the system's message>", with the code beside it (as the
// generic errno code where there is one, so callers compare with std::errc).
Error error(std::string_view what, DWORD code);
Error lastError(std::string_view what);

// The command line that CommandLineToArgvW and the C runtime split back into
// exactly `program` and `args`.
std::wstring commandLine(std::string_view program, const std::vector<std::string>& args);

// The owner of one kernel handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset(HANDLE handle = nullptr) {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// Security attributes that give the current user alone full access, for
// folders and files that hold a user's photos.
class PrivateSecurity {
 public:
  static Result<PrivateSecurity> create();
  PrivateSecurity(PrivateSecurity&& other) noexcept
      : PrivateSecurity(std::exchange(other.descriptor_, nullptr)) {}
  PrivateSecurity& operator=(PrivateSecurity&&) = delete;
  ~PrivateSecurity();
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  explicit PrivateSecurity(PSECURITY_DESCRIPTOR descriptor);
  PSECURITY_DESCRIPTOR descriptor_;
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace win32
