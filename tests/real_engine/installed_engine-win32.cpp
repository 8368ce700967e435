// The installed real Windows engine under Wine, which scripts/test-windows.sh
// installs and runs in a Western and in a Russian locale.

#include "platform/win32.h"
#include "real_engine/installed_engine.h"
#include "support/children.h"

namespace fs = std::filesystem;

namespace this_platform {

namespace {

std::optional<std::wstring> variable(const wchar_t* name) {
  wchar_t value[MAX_PATH];
  DWORD length = GetEnvironmentVariableW(name, value, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return std::nullopt;
  return std::wstring(value, length);
}

}  // namespace

std::optional<fs::path> realEngineFolder() {
  std::optional<std::wstring> folder = variable(L"NALUMIR_REAL_ENGINE");
  if (!folder) return std::nullopt;
  return fs::path(*folder);
}

// The host's Vulkan layer that keeps lavapipe's pixels right is enabled for
// Wine by scripts/test-windows.sh, which then sets NALUMIR_CHECK_PIXELS.
std::string whyPixelsUnchecked() {
  if (variable(L"NALUMIR_CHECK_PIXELS")) return "";
  return "no Vulkan layer for lavapipe: NALUMIR_CHECK_PIXELS is not set";
}

std::string appPathHolds() {
  return "Иван Петров";
}

bool processGone(int pid) {
  return !support::running(pid);
}

}  // namespace this_platform
