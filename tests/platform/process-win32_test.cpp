// The process layer on Windows: what the shared suite expects here, and what
// only Windows has: the command line that carries the arguments, and exit
// codes that are NTSTATUS values.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/win32.h"
#include "process_test.h"
#include "support/wine.h"

// After windows.h, which it needs.
#include <shellapi.h>

namespace this_platform {

// kill() ends the child's job with exit code 1.
const std::string killedExit = "exit 1";

const std::vector<ExitRow> exitRows = {
    {{"exit", "-1073741819"}, "exit 3221225477"},  // an access violation's status
};

const bool environmentNamesIgnoreCase = true;

std::string whyNoStartRaces() {
  // Measured: under load, about one run in fifteen of these tests had a start
  // fail with ERROR_INTERNAL_ERROR, which Windows documents for no such call.
  return support::underWine() ? "Wine's CreateProcessW now and then fails with \"Internal "
                                "error\" while children are started and killed from "
                                "several threads at once"
                              : "";
}

bool runs(std::uint64_t pid) {
  win32::Handle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  return process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

// Found by asking after each handle value, since Wine's GetProcessHandleCount
// counts none; handle values are multiples of four from the bottom up.
std::size_t openHandleCount() {
  std::size_t count = 0;
  DWORD flags = 0;
  for (std::uintptr_t value = 4; value < (1u << 18); value += 4) {
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
  }
  return count;
}

bool anyChildLeft() {
  return false;
}

InheritablePipe::InheritablePipe() {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  EXPECT_TRUE(CreatePipe(&readEnd, &writeEnd, &inheritable, 0));
  read_ = reinterpret_cast<std::intptr_t>(readEnd);
  write_ = reinterpret_cast<std::intptr_t>(writeEnd);
}

InheritablePipe::~InheritablePipe() {
  closeWriteEnd();
  if (read_ != 0) CloseHandle(reinterpret_cast<HANDLE>(read_));
}

std::string InheritablePipe::writeEnd() const {
  return std::to_string(write_);
}

void InheritablePipe::closeWriteEnd() {
  if (write_ != 0) CloseHandle(reinterpret_cast<HANDLE>(std::exchange(write_, 0)));
}

bool InheritablePipe::readEndSeesTheEnd() {
  DWORD available = 0;
  return !PeekNamedPipe(reinterpret_cast<HANDLE>(read_), nullptr, 0, nullptr, &available,
                        nullptr) &&
         GetLastError() == ERROR_BROKEN_PIPE;
}

}  // namespace this_platform

namespace {

std::vector<std::string> splitByCommandLineToArgvW(const std::wstring& line) {
  int count = 0;
  wchar_t** parts = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::string> split;
  for (int i = 0; i < count; ++i) split.push_back(win32::narrow(parts[i]));
  LocalFree(parts);
  return split;
}

TEST(CommandLine, RoundTripsThroughCommandLineToArgvW) {
  const std::vector<std::string> programs = {"C:\\nalumir\\engine\\realesrgan-ncnn-vulkan.exe",
                                             "C:\\Users\\Иван Петров\\app folder\\x.exe",
                                             "C:\\dir\\"};
  for (const std::string& program : programs) {
    std::vector<std::string> expected = {program};
    expected.insert(expected.end(), trickyArguments.begin(), trickyArguments.end());
    EXPECT_EQ(splitByCommandLineToArgvW(win32::commandLine(program, trickyArguments)), expected);
    // Each argument alone as well, where it is also the last one.
    for (const std::string& argument : trickyArguments) {
      EXPECT_EQ(splitByCommandLineToArgvW(win32::commandLine(program, {argument})),
                (std::vector<std::string>{program, argument}))
          << argument;
    }
  }
  // Blanks and quotes only where needed, so an engine sees a plain line.
  EXPECT_EQ(win32::commandLine("C:\\e.exe", {"-i", "C:\\t\\in.png", "-t", "0"}),
            L"\"C:\\e.exe\" -i C:\\t\\in.png -t 0");
}

}  // namespace
