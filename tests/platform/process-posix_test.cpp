// The process layer on POSIX: what the shared suite expects here, and what
// only POSIX has: signal deaths, the exact start-failure texts, descriptors
// seen through /proc and a read that fails.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "process_test.h"
#include "support/children.h"
#include "support/scratch.h"

namespace fs = std::filesystem;

namespace this_platform {

const std::string killedExit = "signal: killed";

const std::vector<ExitRow> exitRows = {
    {{"raise", std::to_string(SIGKILL)}, "signal: killed"},
    {{"raise", std::to_string(SIGTERM)}, "signal: terminated"},
};

const bool environmentNamesIgnoreCase = false;

std::string whyNoStartRaces() {
  return "";
}

bool runs(std::uint64_t pid) {
  return support::running(static_cast<int>(pid));
}

std::size_t openHandleCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

bool anyChildLeft() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 || errno != ECHILD;
}

InheritablePipe::InheritablePipe() {
  int ends[2] = {-1, -1};
  EXPECT_EQ(::pipe(ends), 0);  // without close-on-exec
  read_ = ends[0];
  write_ = ends[1];
}

InheritablePipe::~InheritablePipe() {
  closeWriteEnd();
  if (read_ >= 0) ::close(static_cast<int>(read_));
}

std::string InheritablePipe::writeEnd() const {
  return std::to_string(write_);
}

void InheritablePipe::closeWriteEnd() {
  if (write_ >= 0) ::close(static_cast<int>(std::exchange(write_, -1)));
}

bool InheritablePipe::readEndSeesTheEnd() {
  int fd = static_cast<int>(read_);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  char byte;
  return ::read(fd, &byte, 1) == 0;
}

}  // namespace this_platform

namespace {

using support::child;
using support::describe;
using support::startChild;

TEST(ProcessOnPosix, StartFailuresSayWhyInTheSystemsWords) {
  support::ScratchDir dir;
  std::string plainFile = (dir.path() / "not-executable").string();
  support::writeFile(plainFile, "");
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
    EXPECT_EQ(describe(runCollecting(c.options, {}).exit), c.error);
  }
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
TEST(ProcessOnPosix, AFailedReadEndsTheChild) {
  auto before = openPipes();
  Process process = startChild(child({"print", "started", "sleep", "20000"}));
  std::array<char, 16> buffer;
  Result<std::size_t> started = process.read(buffer);
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_EQ(std::string_view(buffer.data(), *started), "started\n");
  // The read end is the one pipe the start added; without blocking, a read
  // of the silent child fails.
  std::size_t added = 0;
  for (auto [fd, inode] : openPipes()) {
    if (std::ranges::any_of(before, [&](const auto& old) { return old.second == inode; })) continue;
    ++added;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  ASSERT_EQ(added, 1u);

  Result<std::size_t> read = process.read(buffer);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(describe(process.wait()), "signal: killed");
}

// The child gets 0, 1 and 2 and nothing else: neither another child's pipe
// nor a descriptor that some library opened without close-on-exec.
TEST(ProcessOnPosix, ChildInheritsOnlyTheStandardDescriptors) {
  Result<OutputPipe> otherPipe = OutputPipe::create();
  ASSERT_TRUE(otherPipe.ok()) << otherPipe.error();
  int inheritable = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 0);

  CollectedRun run = runCollecting(child({"fds"}), {});
  ::close(inheritable);
  EXPECT_EQ(run.output, "0 1 2\n");
}

}  // namespace
