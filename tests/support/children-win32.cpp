// Processes on this machine, as a Toolhelp snapshot and the processes' own
// command lines show them.

// First: the two system headers below need what it includes.
#include "platform/win32.h"

#include <tlhelp32.h>
#include <winternl.h>

#include <string>
#include <vector>

#include "support/children.h"

namespace support {

namespace {

// The process's command line, or its image's path where the command line
// cannot be read.
std::wstring commandLineOf(DWORD pid) {
  win32::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return {};
  // ProcessCommandLineInformation: a UNICODE_STRING followed by its text.
  using Query = NTSTATUS(WINAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
  static const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  std::vector<char> buffer(65536);
  ULONG length = 0;
  if (query && query(process.get(), static_cast<PROCESSINFOCLASS>(60), buffer.data(),
                     static_cast<ULONG>(buffer.size()), &length) >= 0) {
    const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
    return {text->Buffer, text->Length / sizeof(wchar_t)};
  }
  std::wstring image(32768, L'\0');
  DWORD size = static_cast<DWORD>(image.size());
  if (!QueryFullProcessImageNameW(process.get(), 0, image.data(), &size)) return {};
  image.resize(size);
  return image;
}

}  // namespace

// A folder's path may reach a command line in its short (8.3) form, as the
// executable hands it to an engine that reads the ANSI code page: either
// form counts.
std::vector<int> processesMentioning(const std::string& text) {
  std::vector<std::wstring> forms{win32::widen(text)};
  std::wstring shortForm(32768, L'\0');
  DWORD length =
      GetShortPathNameW(forms[0].c_str(), shortForm.data(), static_cast<DWORD>(shortForm.size()));
  if (length > 0 && length < shortForm.size()) forms.push_back(shortForm.substr(0, length));

  std::vector<int> pids;
  win32::Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) continue;
    std::wstring line = commandLineOf(entry.th32ProcessID);
    for (const auto& form : forms) {
      if (line.find(form) != std::wstring::npos) {
        pids.push_back(static_cast<int>(entry.th32ProcessID));
        break;
      }
    }
  }
  return pids;
}

bool running(int pid) {
  win32::Handle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  return process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

}  // namespace support
