#include "platform/process.h"

#include "support/children.h"
#include "support/scratch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

using support::child;
using support::describe;
using support::readToEnd;
using support::running;
using support::startChild;

// Reads until `text` has arrived, so the test knows the child got that far.
std::string readUntil(Process& process, const std::string& text) {
  std::string output;
  std::array<char, 256> buffer;
  while (output.find(text) == std::string::npos) {
    Result<std::size_t> count = process.read(buffer);
    if (!count.ok() || *count == 0) break;
    output.append(buffer.data(), *count);
  }
  return output;
}

std::size_t openDescriptorCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

bool hasAnyChild() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 || errno != ECHILD;
}

TEST(Process, MergesBothStreamsInTheOrderWritten) {
  CollectedRun run = runCollecting(
      child({"print", "one", "stderr", "two", "print", "three", "stderr", "four"}), {});
  EXPECT_EQ(run.output, "one\ntwo\nthree\nfour\n");
  EXPECT_EQ(describe(run.exit), "exit 0");
}

TEST(Process, PassesEveryArgumentExactly) {
  std::vector<std::string> args = {"a b",           "",      "\"quoted\"", "it's",
                                   "back\\slash\\", "\"",    "  padded  ", "tab\there",
                                   "кириллица",     "$HOME", "*",          "; echo hi"};
  std::vector<std::string> command = {"args"};
  command.insert(command.end(), args.begin(), args.end());
  std::string expected;
  for (const std::string& arg : args) expected += "[" + arg + "]\n";

  CollectedRun run = runCollecting(child(command), {});
  EXPECT_EQ(run.output, expected);
}

TEST(Process, RunsInTheWorkingDirectoryGiven) {
  support::ScratchDir dir;
  CollectedRun run = runCollecting(child({"cwd"}, dir.path().string()), {});
  EXPECT_EQ(run.output, fs::canonical(dir.path()).string() + "\n");

  CollectedRun inherited = runCollecting(child({"cwd"}), {});
  EXPECT_EQ(inherited.output, fs::current_path().string() + "\n");
}

TEST(Process, SetsTheGivenVariablesOnTopOfTheParentsEnvironment) {
  ::setenv("NALUMIR_TEST_KEPT", "parent", 1);
  ::setenv("NALUMIR_TEST_REPLACED", "parent", 1);
  ::unsetenv("NALUMIR_TEST_ADDED");
  ProcessOptions options = child({"env", "NALUMIR_TEST_KEPT", "env", "NALUMIR_TEST_REPLACED", "env",
                                  "NALUMIR_TEST_ADDED", "env", "NALUMIR_TEST"});
  options.environment = {{"NALUMIR_TEST_REPLACED", "child"}, {"NALUMIR_TEST_ADDED", "a=b"}};
  CollectedRun run = runCollecting(options, {});
  EXPECT_EQ(run.output,
            "NALUMIR_TEST_KEPT=parent\nNALUMIR_TEST_REPLACED=child\nNALUMIR_TEST_ADDED=a=b\n"
            "NALUMIR_TEST unset\n");

  // Only that child: the parent and the next child keep what they had.
  EXPECT_STREQ(std::getenv("NALUMIR_TEST_REPLACED"), "parent");
  CollectedRun plain = runCollecting(child({"env", "NALUMIR_TEST_ADDED"}), {});
  EXPECT_EQ(plain.output, "NALUMIR_TEST_ADDED unset\n");
}

TEST(Process, StandardInputIsEmpty) {
  CollectedRun run = runCollecting(child({"stdin"}), {});
  EXPECT_EQ(run.output, "eof\n");
}

TEST(Process, ReportsExitCodesAndSignalDeaths) {
  struct Case {
    std::vector<std::string> args;
    std::string exit;
  };
  const Case cases[] = {
      {{"exit", "0"}, "exit 0"},
      {{"exit", "2"}, "exit 2"},
      {{"exit", "255"}, "exit 255"},
      {{"raise", std::to_string(SIGKILL)}, "signal: killed"},
      {{"raise", std::to_string(SIGTERM)}, "signal: terminated"},
  };
  for (const Case& c : cases) {
    CollectedRun run = runCollecting(child(c.args), {});
    EXPECT_EQ(describe(run.exit), c.exit) << c.args[0] << " " << c.args[1];
  }
}

TEST(Process, StartFailuresAreErrorValues) {
  support::ScratchDir dir;
  std::string plainFile = (dir.path() / "not-executable").string();
  int fd = ::open(plainFile.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::string missing = (dir.path() / "missing").string();

  struct Case {
    ProcessOptions options;
    std::string error;
  };
  const Case cases[] = {
      {{missing, {}, {}}, "fork/exec " + missing + ": No such file or directory"},
      {{plainFile, {}, {}}, "fork/exec " + plainFile + ": Permission denied"},
      {{dir.path().string(), {}, {}}, "fork/exec " + dir.path().string() + ": Permission denied"},
      {child({}, missing), std::string("fork/exec ") + TEST_CHILD + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    Result<OutputPipe> pipe = OutputPipe::create();
    ASSERT_TRUE(pipe.ok()) << pipe.error();
    Result<Process> process = Process::start(c.options, std::move(*pipe), {});
    ASSERT_FALSE(process.ok());
    EXPECT_EQ(process.error(), c.error);

    CollectedRun run = runCollecting(c.options, {});
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(describe(run.exit), c.error);
  }
}

TEST(Process, RaisedStopKillsTheRunningChild) {
  std::stop_source stop;
  Process process = startChild(child({"print", "started", "sleep", "60000"}), stop.get_token());
  EXPECT_EQ(readUntil(process, "started\n"), "started\n");

  stop.request_stop();
  EXPECT_EQ(readToEnd(process), "");
  EXPECT_EQ(describe(process.wait()), "signal: killed");
}

// The pipes this process has open: descriptor and inode.
std::vector<std::pair<int, ino_t>> openPipes() {
  std::vector<std::pair<int, ino_t>> pipes;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode))
      pipes.emplace_back(fd, status.st_ino);
  }
  return pipes;
}

// Once its output cannot be read, nobody drains the child's pipe: a wait
// would last as long as the child likes, so a failed read ends the child.
TEST(Process, AFailedReadEndsTheChild) {
  auto before = openPipes();
  Process process = startChild(child({"print", "started", "sleep", "20000"}));
  EXPECT_EQ(readUntil(process, "started\n"), "started\n");
  // The read end is the one pipe the start added; without blocking, a read
  // of the silent child fails.
  std::size_t added = 0;
  for (auto [fd, inode] : openPipes()) {
    if (std::ranges::any_of(before, [&](const auto& old) { return old.second == inode; })) continue;
    ++added;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  ASSERT_EQ(added, 1u);

  std::array<char, 16> buffer;
  Result<std::size_t> read = process.read(buffer);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(describe(process.wait()), "signal: killed");
}

TEST(Process, StopRaisedBeforeStartKeepsTheChildFromStarting) {
  std::stop_source stop;
  stop.request_stop();
  support::ScratchDir dir;
  fs::path marker = dir.path() / "ran";
  // A child that would leave a trace if it ran.
  ProcessOptions options{"/bin/touch", {marker.string()}, {}};

  Result<OutputPipe> pipe = OutputPipe::create();
  ASSERT_TRUE(pipe.ok()) << pipe.error();
  Result<Process> process = Process::start(options, std::move(*pipe), stop.get_token());
  ASSERT_FALSE(process.ok());
  EXPECT_EQ(process.error(), "context canceled");
  EXPECT_EQ(describe(runCollecting(options, stop.get_token()).exit), "context canceled");
  EXPECT_FALSE(fs::exists(marker));
}

TEST(Process, StopKillsWhatTheChildStartedToo) {
  std::stop_source stop;
  Process process = startChild(child({"fork", "60000", "sleep", "60000"}), stop.get_token());
  std::string line;
  char byte;
  for (;;) {
    auto got = process.read({&byte, 1});
    if (!got || *got == 0 || byte == '\n') break;
    line += byte;
  }
  ASSERT_TRUE(line.starts_with("child ")) << line;
  pid_t grandchild = std::stoi(line.substr(6));
  ASSERT_TRUE(running(grandchild));
  stop.request_stop();
  EXPECT_EQ(describe(process.wait()), "signal: killed");
  EXPECT_TRUE(support::eventually([&] { return !running(grandchild); }))
      << "the child's own child still runs";
}

TEST(Process, WaitIsRepeatableAndKillAfterItDoesNothing) {
  Process process = startChild(child({"exit", "3"}));
  EXPECT_EQ(readToEnd(process), "");
  EXPECT_EQ(describe(process.wait()), "exit 3");
  process.kill();
  EXPECT_EQ(describe(process.wait()), "exit 3");
}

TEST(Process, KillRacingWaitIsSafe) {
  for (int round = 0; round < 50; ++round) {
    Process process = startChild(child({}));
    std::jthread killer([&] { process.kill(); });
    std::string exit = describe(process.wait());
    killer.join();
    EXPECT_TRUE(exit == "exit 0" || exit == "signal: killed") << exit;
  }
}

// The child gets 0, 1 and 2 and nothing else: neither another child's pipe
// nor a descriptor that some library opened without close-on-exec.
TEST(Process, ChildInheritsOnlyTheStandardDescriptors) {
  Result<OutputPipe> otherPipe = OutputPipe::create();
  ASSERT_TRUE(otherPipe.ok()) << otherPipe.error();
  int inheritable = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 0);

  CollectedRun run = runCollecting(child({"fds"}), {});
  ::close(inheritable);
  EXPECT_EQ(run.output, "0 1 2\n");
}

// Two children started at once from two threads: the first one's output
// ends when it exits, although the second still runs. Were the first pipe
// held by the second child, the first reader would wait until the second
// ended by itself, and the second would then exit 0 instead of being killed.
TEST(Process, ConcurrentChildrenDoNotHoldEachOthersPipes) {
  for (int round = 0; round < 10; ++round) {
    std::stop_source stopSecond;
    std::latch bothReady(2);
    // The second is stopped only once it runs: stopped before its start,
    // it would not start at all.
    std::latch secondStarted(1);
    std::string firstOutput;
    std::string secondExit;

    std::jthread first([&] {
      Result<OutputPipe> pipe = OutputPipe::create();
      bothReady.arrive_and_wait();
      Result<Process> process = Process::start(child({"print", "first"}), std::move(*pipe), {});
      ASSERT_TRUE(process.ok()) << process.error();
      firstOutput = readToEnd(*process);
      secondStarted.wait();
      stopSecond.request_stop();
    });
    std::jthread second([&] {
      Result<OutputPipe> pipe = OutputPipe::create();
      bothReady.arrive_and_wait();
      Result<Process> process =
          Process::start(child({"sleep", "60000"}), std::move(*pipe), stopSecond.get_token());
      secondStarted.count_down();
      ASSERT_TRUE(process.ok()) << process.error();
      readToEnd(*process);
      secondExit = describe(process->wait());
    });
    first.join();
    second.join();
    EXPECT_EQ(firstOutput, "first\n");
    EXPECT_EQ(secondExit, "signal: killed");
  }
}

TEST(Process, LeavesNoDescriptorOrChildBehind) {
  ASSERT_FALSE(hasAnyChild());
  std::size_t before = openDescriptorCount();
  for (int round = 0; round < 3; ++round) {
    runCollecting(child({"print", "done"}), {});
    runCollecting(child({"raise", std::to_string(SIGKILL)}), {});
    runCollecting({"/nonexistent/program", {}, {}}, {});
    runCollecting(child({}, "/nonexistent/dir"), {});
    {
      // Dropped while it runs and while nobody reads: killed and reaped.
      Process running = startChild(child({"spam", "1000000", "sleep", "60000"}));
    }
    {
      Process done = startChild(child({"print", "unread"}));
      done.wait();
    }
    {
      Result<OutputPipe> unused = OutputPipe::create();
      ASSERT_TRUE(unused.ok());
    }
  }
  EXPECT_EQ(openDescriptorCount(), before);
  EXPECT_FALSE(hasAnyChild());
}

TEST(Process, MovedProcessStillOwnsItsChild) {
  std::stop_source stop;
  Process process = startChild(child({"print", "started", "sleep", "60000"}), stop.get_token());
  Process moved = std::move(process);
  EXPECT_EQ(readUntil(moved, "started\n"), "started\n");
  stop.request_stop();
  EXPECT_EQ(readToEnd(moved), "");
  EXPECT_EQ(describe(moved.wait()), "signal: killed");
}

TEST(Process, DrainsLargeOutputCompletely) {
  constexpr std::size_t size = 10 * 1024 * 1024;
  CollectedRun run = runCollecting(child({"spam", std::to_string(size), "print", "end"}), {});
  EXPECT_EQ(describe(run.exit), "exit 0");
  ASSERT_EQ(run.output.size(), size + 4);
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < 64 * 1024; ++i) {
    // The child repeats 'a'..'z' in blocks of 64 KiB.
    for (std::size_t block = i; block < size; block += 64 * 1024) {
      if (run.output[block] != static_cast<char>('a' + i % 26)) ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(run.output.substr(size), "end\n");
}

}  // namespace
