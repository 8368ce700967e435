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

// The C runtime's abort() ends the program with exit code 3.
const std::string abortedEnd = "exit status 3";

namespace {

// The process's image path and command line, as far as they can be read.
std::wstring imageAndCommandLine(DWORD pid) {
  win32::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return {};
  // ProcessCommandLineInformation: a UNICODE_STRING followed by its text.
  using Query = NTSTATUS(WINAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
  static const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  std::wstring image(32768, L'\0');
  DWORD size = static_cast<DWORD>(image.size());
  image.resize(QueryFullProcessImageNameW(process.get(), 0, image.data(), &size) ? size : 0);
  std::vector<char> buffer(65536);
  ULONG length = 0;
  if (query && query(process.get(), static_cast<PROCESSINFOCLASS>(60), buffer.data(),
                     static_cast<ULONG>(buffer.size()), &length) >= 0) {
    const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
    image += L'\n';
    image.append(text->Buffer, text->Length / sizeof(wchar_t));
  }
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
    std::wstring line = imageAndCommandLine(entry.th32ProcessID);
    for (const auto& form : forms) {
      if (line.find(form) != std::wstring::npos) {
        pids.push_back(static_cast<int>(entry.th32ProcessID));
        break;
      }
    }
  }
  return pids;
}

std::optional<std::pair<std::size_t, std::size_t>> threadsAndDescriptors() {
  return std::nullopt;
}

bool running(int pid) {
  win32::Handle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  return process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

}  // namespace support
