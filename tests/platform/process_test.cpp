// The process layer's contract, the same on every platform: arguments,
// folder, environment, merged output, exit codes, start failures, stops and
// kills, and what a child may inherit. What differs per platform comes from
// process_test.h.

#include "platform/process.h"

#include "process_test.h"

#include <array>
#include <atomic>
#include <filesystem>
#include <latch>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/children.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;

using support::child;
using support::describe;
using support::readToEnd;
using support::startChild;
using this_platform::killedExit;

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

std::uint64_t readPid(Process& process) {
  std::string line = readLine(process);
  EXPECT_TRUE(!line.empty() && line.find_first_not_of("0123456789\n") == std::string::npos) << line;
  return line.empty() ? 0 : std::stoull(line);
}

TEST(Process, MergesBothStreamsInTheOrderWrittenAndReadsNothingFromStandardInput) {
  CollectedRun run = runCollecting(
      child({"print", "one", "stderr", "two", "stdin", "print", "three", "stderr", "four"}), {});
  EXPECT_EQ(run.output, "one\ntwo\neof\nthree\nfour\n");
  EXPECT_EQ(describe(run.exit), "exit 0");
}

TEST(Process, PassesEveryArgumentExactly) {
  std::vector<std::string> command = {"args"};
  command.insert(command.end(), trickyArguments.begin(), trickyArguments.end());
  std::string expected;
  for (const std::string& arg : trickyArguments) expected += "[" + arg + "]\n";

  CollectedRun run = runCollecting(child(command), {});
  EXPECT_EQ(run.output, expected);
  EXPECT_EQ(describe(run.exit), "exit 0");
}

TEST(Process, RunsInTheWorkingDirectoryGiven) {
  support::ScratchDir scratch;
  fs::path dir = fs::canonical(scratch.path()) / fs::path(u8"Иван Петров");
  fs::create_directories(dir);
  CollectedRun run = runCollecting(child({"cwd"}, utf8(dir)), {});
  EXPECT_EQ(run.output, utf8(dir) + "\n");

  CollectedRun inherited = runCollecting(child({"cwd"}), {});
  EXPECT_EQ(inherited.output, utf8(fs::current_path()) + "\n");
}

TEST(Process, SetsTheGivenVariablesOnTopOfTheParentsEnvironment) {
  support::EnvironmentOverride replaced("NALUMIR_TEST_REPLACED", "parent");
  support::EnvironmentOverride kept("NALUMIR_TEST_KEPT", "Иван");
  ProcessOptions options =
      child({"env", "NALUMIR_TEST_REPLACED", "env", "NALUMIR_TEST_KEPT", "env",
             "NALUMIR_TEST_ADDED", "env", "NALUMIR_TEST", "env", "nalumir_test_replaced"});
  options.environment = {{"NALUMIR_TEST_REPLACED", "child"}, {"NALUMIR_TEST_ADDED", "a=b Петров"}};
  EXPECT_EQ(
      runCollecting(options, {}).output,
      "NALUMIR_TEST_REPLACED=child\nNALUMIR_TEST_KEPT=Иван\n"
      "NALUMIR_TEST_ADDED=a=b Петров\nNALUMIR_TEST unset\n" +
          std::string(this_platform::environmentNamesIgnoreCase ? "nalumir_test_replaced=child\n"
                                                                : "nalumir_test_replaced unset\n"));

  // Only that child: the parent and the next child keep what they had.
  CollectedRun plain =
      runCollecting(child({"env", "NALUMIR_TEST_REPLACED", "env", "NALUMIR_TEST_ADDED"}), {});
  EXPECT_EQ(plain.output, "NALUMIR_TEST_REPLACED=parent\nNALUMIR_TEST_ADDED unset\n");
}

TEST(Process, ReportsExitCodes) {
  std::vector<this_platform::ExitRow> rows = {
      {{"exit", "0"}, "exit 0"}, {{"exit", "2"}, "exit 2"}, {{"exit", "255"}, "exit 255"}};
  rows.insert(rows.end(), this_platform::exitRows.begin(), this_platform::exitRows.end());
  for (const auto& [args, exit] : rows) {
    EXPECT_EQ(describe(runCollecting(child(args), {}).exit), exit) << args[0] << " " << args[1];
  }
}

// The error names the program and keeps the system's code; a collected run
// says the same and holds no output.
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
    Result<OutputPipe> pipe = OutputPipe::create();
    ASSERT_TRUE(pipe.ok()) << pipe.error();
    Result<Process> process = Process::start(c.options, std::move(*pipe), {});
    ASSERT_FALSE(process.ok());
    EXPECT_TRUE(process.error().starts_with(c.prefix)) << process.error();
    EXPECT_GT(process.error().size(), c.prefix.size()) << process.error();
    EXPECT_TRUE(process.errorCode()) << process.error();

    CollectedRun run = runCollecting(c.options, {});
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(describe(run.exit), process.error());
  }
}

TEST(Process, RaisedStopEndsTheRunningChild) {
  std::stop_source stop;
  Process process = startChild(child({"print", "started", "sleep", "60000"}), stop.get_token());
  EXPECT_EQ(readLine(process), "started\n");
  stop.request_stop();
  EXPECT_EQ(readToEnd(process), "");
  EXPECT_EQ(describe(process.wait()), killedExit);
}

TEST(Process, StopRaisedBeforeStartKeepsTheChildFromStarting) {
  std::stop_source stop;
  stop.request_stop();
  support::ScratchDir dir;
  fs::path marker = dir.path() / "ran";
  // A child that would leave a trace if it ran.
  ProcessOptions options = child({"touch", utf8(marker)});

  Result<OutputPipe> pipe = OutputPipe::create();
  ASSERT_TRUE(pipe.ok()) << pipe.error();
  Result<Process> process = Process::start(options, std::move(*pipe), stop.get_token());
  ASSERT_FALSE(process.ok());
  EXPECT_EQ(process.error(), "context canceled");
  EXPECT_EQ(describe(runCollecting(options, stop.get_token()).exit), "context canceled");
  EXPECT_FALSE(fs::exists(marker));

  // The same child, not stopped, does leave it.
  EXPECT_EQ(describe(runCollecting(options, {}).exit), "exit 0");
  EXPECT_TRUE(fs::exists(marker));
}

// However the child is ended, what it started ends with it: a grandchild
// would otherwise run on, and could hold the output pipe open.
TEST(Process, EndingAChildEndsWhatItStartedToo) {
  enum class Way { stop, kill, drop };
  for (Way way : {Way::stop, Way::kill, Way::drop}) {
    SCOPED_TRACE(way == Way::stop ? "stop" : way == Way::kill ? "kill" : "drop");
    std::stop_source stop;
    std::optional<Process> process =
        startChild(child({"pid", "spawn", "sleep", "60000"}), stop.get_token());
    std::uint64_t pid = readPid(*process);
    std::uint64_t grandchild = readPid(*process);
    ASSERT_TRUE(this_platform::runs(grandchild));

    if (way == Way::drop) {
      process.reset();
      EXPECT_FALSE(this_platform::runs(pid));
    } else {
      if (way == Way::stop) stop.request_stop();
      if (way == Way::kill) process->kill();
      EXPECT_EQ(describe(process->wait()), killedExit);
    }
    EXPECT_TRUE(support::eventually([&] { return !this_platform::runs(grandchild); }))
        << "the child's own child still runs";
  }
}

TEST(Process, WaitIsRepeatableAndKillAfterItDoesNothing) {
  Process process = startChild(child({"exit", "3"}));
  EXPECT_EQ(readToEnd(process), "");
  EXPECT_EQ(describe(process.wait()), "exit 3");
  process.kill();
  EXPECT_EQ(describe(process.wait()), "exit 3");
}

TEST(Process, KillRacingWaitIsSafe) {
  if (auto why = this_platform::whyNoStartRaces(); !why.empty()) GTEST_SKIP() << why;
  for (int round = 0; round < 50; ++round) {
    Process process = startChild(child({}));
    std::jthread killer([&] { process.kill(); });
    std::string exit = describe(process.wait());
    killer.join();
    EXPECT_TRUE(exit == "exit 0" || exit == killedExit) << exit;
  }
}

// A child is bound to its request's stop through a stop callback, and a
// request's thread may leave that callback while the thread that raised the
// stop is still running it. The leaving thread then waits for the callback
// to end; with the atomic semaphore of the Windows toolchain's library that
// wait could miss its wake-up and never return (this loop hung within a few
// thousand rounds under Wine), so the Windows build uses the system's
// semaphores (CMakeLists.txt).
TEST(Process, StopCallbackLeftWhileItRunsElsewhereLetsGo) {
  for (int round = 0; round < 5000; ++round) {
    std::stop_source stop;
    std::atomic<bool> running = false;
    const int work = (round * 7919) % 30000;
    auto busy = [&] {
      running = true;
      for (std::atomic<int> step = 0; step < work; ++step) {
      }
    };
    std::optional<std::stop_callback<decltype(busy)>> bound(std::in_place, stop.get_token(), busy);
    std::jthread raiser([&] { stop.request_stop(); });
    while (!running) std::this_thread::yield();
    bound.reset();
  }
}

// A pipe that this process made inheritable stays out of the child: the
// child does not have it, and once our write end is closed the pipe ends at
// once although the child still runs.
TEST(Process, TheChildInheritsOnlyItsOwnPipe) {
  this_platform::InheritablePipe other;
  Process process =
      startChild(child({"handle", other.writeEnd(), "print", "checked", "sleep", "60000"}));
  EXPECT_EQ(readLine(process), "closed\n");
  EXPECT_EQ(readLine(process), "checked\n");
  other.closeWriteEnd();
  EXPECT_TRUE(other.readEndSeesTheEnd());
}

// Two children started at once from two threads: the first one's output
// ends when it exits, although the second still runs. Were the first pipe
// held by the second child, the first reader would wait until the second
// ended by itself, and the second would then exit 0 instead of being killed.
TEST(Process, ConcurrentChildrenDoNotHoldEachOthersPipes) {
  if (auto why = this_platform::whyNoStartRaces(); !why.empty()) GTEST_SKIP() << why;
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
      // The second is stopped whatever became of the first, so that a
      // failure here ends the round instead of waiting out its sleep.
      if (process.ok())
        firstOutput = readToEnd(*process);
      else
        ADD_FAILURE() << process.error();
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
    EXPECT_EQ(secondExit, killedExit);
  }
}

TEST(Process, LeavesNoHandleOrChildBehind) {
  ASSERT_FALSE(this_platform::anyChildLeft());
  std::size_t before = this_platform::openHandleCount();
  ASSERT_GT(before, 0u) << "no count of open handles to compare";
  for (int round = 0; round < 3; ++round) {
    runCollecting(child({"print", "done"}), {});
    for (const auto& row : this_platform::exitRows) runCollecting(child(row.args), {});
    runCollecting({utf8(fs::path("/nonexistent/program")), {}, {}}, {});
    runCollecting(child({}, utf8(fs::path("/nonexistent/dir"))), {});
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
  EXPECT_EQ(this_platform::openHandleCount(), before);
  EXPECT_FALSE(this_platform::anyChildLeft());
}

TEST(Process, MovedProcessStillOwnsItsChild) {
  std::stop_source stop;
  Process process = startChild(child({"print", "started", "sleep", "60000"}), stop.get_token());
  Process moved = std::move(process);
  EXPECT_EQ(readLine(moved), "started\n");
  stop.request_stop();
  EXPECT_EQ(readToEnd(moved), "");
  EXPECT_EQ(describe(moved.wait()), killedExit);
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
