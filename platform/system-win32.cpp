#include <chrono>
#include <string>
#include <thread>

#include "platform/system.h"
#include "platform/win32.h"

std::filesystem::path executableDir() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return ".";
    if (length < buffer.size()) {
      std::filesystem::path exe(buffer.substr(0, length));
      if (!exe.has_parent_path()) return ".";
      return exe.parent_path();
    }
    buffer.resize(buffer.size() * 2);  // cut short: try a larger buffer
  }
}

void onStop(void (*)()) {
  // No console, so no Ctrl+C: the task manager ends the tool outright.
}

void announceUrl(const std::string&) {
  // A windowed program has no console to say it on: the browser is the way.
}

void reportStartFailure(const std::string&) {
  // Nor a console to say this on; a windowed program without its page has
  // no way to show it.
}

void openBrowser(std::string url) {
  // Detached on purpose: the process never waits for the browser.
  std::thread([url = std::move(url)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // rundll32 from the system folder by its full path: a search would
    // look in the current folder first, where any rundll32.exe could lie.
    wchar_t system[MAX_PATH];
    UINT length = GetSystemDirectoryW(system, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return;
    std::wstring program = std::wstring(system, length) + L"\\rundll32.exe";
    std::wstring commandLine =
        win32::commandLine(win32::narrow(program), {"url.dll,FileProtocolHandler", url});
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                       nullptr, &startup, &started)) {
      CloseHandle(started.hThread);
      CloseHandle(started.hProcess);
    }
  }).detach();
}

int usableCores() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
  int count = 0;
  for (; process != 0; process &= process - 1) ++count;
  return count;
}
