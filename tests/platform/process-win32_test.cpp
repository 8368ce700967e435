// The process layer on Windows: command-line quoting, handles, the job that
// binds the child's life to ours, and cancellation.

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/win32.h"
#include "support/children.h"
#include "support/scratch.h"

// After windows.h, which it needs.
#include <shellapi.h>

namespace {

namespace fs = std::filesystem;

using support::child;
using support::describe;
using support::readToEnd;
using support::startChild;

// Reads one line, so the test knows the child got that far.
std::string readLine(Process& process) {
  std::string output;
  char byte;
  while (output.empty() || output.back() != '\n') {
    Result<std::size_t> count = process.read({&byte, 1});
    if (!count.ok() || *count == 0) break;
    output += byte;
  }
  return output;
}

// Whether the process with this id has ended within the time given.
bool endsWithin(DWORD pid, DWORD milliseconds) {
  win32::Handle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!process) return true;  // gone already
  return WaitForSingleObject(process.get(), milliseconds) == WAIT_OBJECT_0;
}

std::vector<std::string> splitByCommandLineToArgvW(const std::wstring& line) {
  int count = 0;
  wchar_t** parts = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::string> split;
  for (int i = 0; i < count; ++i) split.push_back(win32::narrow(parts[i]));
  LocalFree(parts);
  return split;
}

const std::vector<std::string> trickyArguments = {"plain",
                                                  "a b",
                                                  "",
                                                  "\"",
                                                  "\"quoted\"",
                                                  "it's",
                                                  "back\\slash",
                                                  "trail\\",
                                                  "trail\\\\",
                                                  "\\\"",
                                                  "a\\\\\"b",
                                                  "  padded  ",
                                                  "tab\there",
                                                  "new\nline",
                                                  "кириллица с пробелом",
                                                  "C:\\Program Files\\",
                                                  "%PATH%",
                                                  "^&|<>",
                                                  "\\\\server\\share",
                                                  "end\\\"",
                                                  "\"\"",
                                                  "a\"b\"c",
                                                  "\\",
                                                  "x\\ \\y"};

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

TEST(Process, TheChildsRuntimeGetsEveryArgumentExactly) {
  std::vector<std::string> command = {"args"};
  command.insert(command.end(), trickyArguments.begin(), trickyArguments.end());
  std::string expected;
  for (const std::string& arg : trickyArguments) expected += "[" + arg + "]\n";

  CollectedRun run = runCollecting(child(command), {});
  EXPECT_EQ(run.output, expected);
  EXPECT_EQ(describe(run.exit), "exit 0");
}

TEST(Process, MergesBothStreamsAndReadsNothingFromStandardInput) {
  CollectedRun run = runCollecting(
      child({"print", "one", "stderr", "two", "stdin", "print", "three", "stderr", "four"}), {});
  EXPECT_EQ(run.output, "one\ntwo\neof\nthree\nfour\n");
}

TEST(Process, TheChildGetsTheParentsEnvironmentWithTheGivenVariablesOnTop) {
  support::EnvironmentOverride replaced("NALUMIR_TEST_REPLACED", "parent");
  support::EnvironmentOverride kept("NALUMIR_TEST_KEPT", "Иван");
  ProcessOptions options = child({"env", "nalumir_test_replaced", "env", "NALUMIR_TEST_KEPT", "env",
                                  "NALUMIR_TEST_ADDED", "env", "NALUMIR_TEST_NONE"});
  options.environment = {{"NALUMIR_TEST_REPLACED", "child"}, {"NALUMIR_TEST_ADDED", "a=b Петров"}};
  EXPECT_EQ(runCollecting(options, {}).output,
            "nalumir_test_replaced=child\nNALUMIR_TEST_KEPT=Иван\n"
            "NALUMIR_TEST_ADDED=a=b Петров\nNALUMIR_TEST_NONE unset\n");
}

TEST(Process, RunsInAWorkingDirectoryWithCyrillicLettersAndBlanks) {
  support::ScratchDir scratch;
  fs::path dir = scratch.path() / fs::path(u8"Иван Петров");
  fs::create_directories(dir);
  CollectedRun run = runCollecting(child({"cwd"}, utf8(dir)), {});
  EXPECT_EQ(run.output, utf8(dir) + "\n");
}

TEST(Process, ReportsExitCodes) {
  const std::pair<std::string, std::string> cases[] = {
      {"0", "exit 0"},
      {"2", "exit 2"},
      {"255", "exit 255"},
      {"-1073741819", "exit 3221225477"},  // an access violation's status
  };
  for (const auto& [code, exit] : cases) {
    EXPECT_EQ(describe(runCollecting(child({"exit", code}), {}).exit), exit) << code;
  }
}

TEST(Process, StartFailuresAreErrorValues) {
  support::ScratchDir dir;
  std::string missing = utf8(dir.path() / "missing.exe");
  struct Case {
    ProcessOptions options;
    std::string prefix;
  };
  const Case cases[] = {
      {{missing, {}, {}}, "fork/exec " + missing + ": "},
      {child({}, utf8(dir.path() / "no such folder")),
       std::string("fork/exec ") + TEST_CHILD + ": "},
  };
  for (const Case& c : cases) {
    CollectedRun run = runCollecting(c.options, {});
    EXPECT_EQ(run.output, "");
    ASSERT_FALSE(run.exit.ok());
    EXPECT_TRUE(run.exit.error().starts_with(c.prefix)) << run.exit.error();
    EXPECT_GT(run.exit.error().size(), c.prefix.size());
  }
}

TEST(Process, RaisedStopEndsTheRunningChild) {
  std::stop_source stop;
  Process process = startChild(child({"print", "started", "sleep", "60000"}), stop.get_token());
  EXPECT_EQ(readLine(process), "started\n");
  stop.request_stop();
  EXPECT_EQ(readToEnd(process), "");
  EXPECT_EQ(describe(process.wait()), "exit 1");
  process.kill();  // after the wait: nothing happens
  EXPECT_EQ(describe(process.wait()), "exit 1");
}

TEST(Process, StopRaisedBeforeStartKeepsTheChildFromStarting) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(describe(runCollecting(child({"print", "ran"}), stop.get_token()).exit),
            "context canceled");
}

// A handle that this process made inheritable stays out of the child: the
// child does not have it, and once our copy is closed its pipe ends at once
// although the child still runs.
TEST(Process, TheChildInheritsOnlyItsOwnPipe) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inheritable, 0));
  win32::Handle otherRead(readEnd);
  win32::Handle otherWrite(writeEnd);
  auto value = std::to_string(reinterpret_cast<std::uintptr_t>(writeEnd));

  Process process = startChild(child({"handle", value, "print", "checked", "sleep", "60000"}));
  EXPECT_EQ(readLine(process), "closed\n");
  EXPECT_EQ(readLine(process), "checked\n");
  otherWrite.reset();
  DWORD available = 0;
  EXPECT_FALSE(PeekNamedPipe(otherRead.get(), nullptr, 0, nullptr, &available, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

// The child's job ends it with the process that started it, however that
// process ends: here the middle process is killed, its grandchild with it.
TEST(Process, AChildDiesWithTheProcessThatStartedIt) {
  Process middle = startChild(child({"spawn"}));
  std::string pidLine = readLine(middle);
  ASSERT_FALSE(pidLine.empty());
  DWORD grandchild = static_cast<DWORD>(std::stoul(pidLine));
  EXPECT_FALSE(endsWithin(grandchild, 0)) << "the grandchild should run";

  middle.kill();
  EXPECT_TRUE(endsWithin(grandchild, 10000)) << "the grandchild outlived its parent";
  EXPECT_EQ(describe(middle.wait()), "exit 1");
}

TEST(Process, DroppingARunningChildEndsIt) {
  DWORD pid = 0;
  {
    Process process = startChild(child({"pid", "sleep", "60000"}));
    pid = static_cast<DWORD>(std::stoul(readLine(process)));
  }
  EXPECT_TRUE(endsWithin(pid, 0));
}

}  // namespace
