// A child for the process layer's tests on Windows. Its arguments, as the C
// runtime splits the command line (wmain), are a little script run left to
// right:
//   print TEXT    TEXT and a line feed on standard output
//   stderr TEXT   the same on standard error
//   args          every remaining argument as "[ARG]" lines (UTF-8), then stops
//   cwd           the working directory (UTF-8)
//   stdin         "eof" when standard input is empty, else "data" or "error"
//   handle H      "open" when the handle value H (decimal) names a handle here
//   env NAME      "NAME=VALUE" from the environment, or "NAME unset"
//   spam N        N bytes of 'a' to 'z' repeating, on standard output
//   pid           its own process id
//   touch PATH    creates an empty file
//   spawn         starts a child of its own through the process layer that
//                 sleeps a minute, prints that child's id, and waits for it
//   sleep MS      pauses
//   exit N        exits with code N

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/win32.h"

namespace {

void writeAll(HANDLE to, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(to, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
      ExitProcess(120);
    }
    bytes.remove_prefix(written);
  }
}

void line(DWORD stream, std::string_view text) {
  writeAll(GetStdHandle(stream), std::string(text) + "\n");
}

std::string stdinState() {
  char byte;
  DWORD got = 0;
  if (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr)) {
    return got == 0 ? "eof" : "data";
  }
  return GetLastError() == ERROR_BROKEN_PIPE ? "eof" : "error";
}

std::string currentDirectory() {
  wchar_t buffer[32768];
  DWORD length = GetCurrentDirectoryW(32768, buffer);
  return length == 0 ? "error" : win32::narrow({buffer, length});
}

void spam(long long size) {
  std::string block(64 * 1024, ' ');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
  for (long long left = size; left > 0;) {
    long long chunk = std::min<long long>(left, static_cast<long long>(block.size()));
    writeAll(GetStdHandle(STD_OUTPUT_HANDLE),
             std::string_view(block).substr(0, static_cast<std::size_t>(chunk)));
    left -= chunk;
  }
}

std::string ownPath() {
  wchar_t buffer[32768];
  DWORD length = GetModuleFileNameW(nullptr, buffer, 32768);
  return win32::narrow({buffer, length});
}

int spawn() {
  auto pipe = OutputPipe::create();
  if (!pipe) return 122;
  auto child = Process::start({ownPath(), {"pid", "sleep", "60000"}, {}}, std::move(*pipe), {});
  if (!child) return 123;
  char buffer[256];
  for (;;) {
    auto got = child->read(buffer);
    if (!got || *got == 0) break;
    writeAll(GetStdHandle(STD_OUTPUT_HANDLE), {buffer, *got});
  }
  child->wait();
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) {
    std::wstring_view command = argv[i];
    auto operand = [&]() -> std::string { return ++i < argc ? win32::narrow(argv[i]) : ""; };
    if (command == L"print") {
      line(STD_OUTPUT_HANDLE, operand());
    } else if (command == L"stderr") {
      line(STD_ERROR_HANDLE, operand());
    } else if (command == L"args") {
      while (++i < argc) {
        std::string text(1, '[');
        text += win32::narrow(argv[i]);
        text += ']';
        line(STD_OUTPUT_HANDLE, text);
      }
    } else if (command == L"cwd") {
      line(STD_OUTPUT_HANDLE, currentDirectory());
    } else if (command == L"stdin") {
      line(STD_OUTPUT_HANDLE, stdinState());
    } else if (command == L"handle") {
      auto value = static_cast<std::uintptr_t>(std::stoull(operand()));
      DWORD flags = 0;
      bool open = GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != 0;
      line(STD_OUTPUT_HANDLE, open ? "open" : "closed");
    } else if (command == L"env") {
      std::string name = operand();
      std::wstring value(32767, L'\0');
      DWORD length = GetEnvironmentVariableW(win32::widen(name).c_str(), value.data(), 32767);
      line(STD_OUTPUT_HANDLE,
           length == 0 ? name + " unset" : name + "=" + win32::narrow({value.data(), length}));
    } else if (command == L"spam") {
      spam(std::stoll(operand()));
    } else if (command == L"pid") {
      line(STD_OUTPUT_HANDLE, std::to_string(GetCurrentProcessId()));
    } else if (command == L"touch") {
      win32::Handle file(CreateFileW(win32::widen(operand()).c_str(), GENERIC_WRITE, 0, nullptr,
                                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!file) return 121;
    } else if (command == L"spawn") {
      if (int failed = spawn()) return failed;
    } else if (command == L"sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(operand())));
    } else if (command == L"exit") {
      return std::stoi(operand());
    } else {
      line(STD_ERROR_HANDLE, "test_child: unknown command " + win32::narrow(command));
      return 125;
    }
  }
  return 0;
}
