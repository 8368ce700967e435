// A child for the process layer's tests. Its arguments are a little script,
// run left to right:
//   print TEXT    TEXT and a line feed on standard output
//   stderr TEXT   the same on standard error
//   args          every remaining argument as "[ARG]" lines, then stops
//   cwd           the working directory
//   env NAME      "NAME=VALUE" from the environment, or "NAME unset"
//   fds           the open descriptor numbers, e.g. "0 1 2"
//   stdin         "eof" when standard input is empty, else "data" or "error"
//   handle FD     "open" when the descriptor FD (decimal) is open here, else
//                 "closed"
//   pid           its own process id
//   touch PATH    creates an empty file
//   spam N        N bytes of 'a' to 'z' repeating, on standard output
//   sleep MS      pauses
//   raise SIG     sends itself signal number SIG
//   spawn         starts a child of its own that sleeps a minute with its
//                 output closed, and prints that child's id
//   exit N        exits with code N
// Writes go straight to the descriptors so that the two streams interleave
// in the order written.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace {

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t count = ::write(fd, bytes.data(), bytes.size());
    if (count < 0) std::exit(120);
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
}

void line(int fd, std::string_view text) {
  writeAll(fd, std::string(text) + "\n");
}

std::string openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return "error";
  std::string list;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == ".." || std::atoi(entry->d_name) == ::dirfd(dir)) continue;
    list += (list.empty() ? "" : " ") + std::string(name);
  }
  ::closedir(dir);
  return list;
}

std::string stdinState() {
  char byte;
  ssize_t count = ::read(0, &byte, 1);
  return count == 0 ? "eof" : count > 0 ? "data" : "error";
}

void spam(long long size) {
  std::string block(64 * 1024, ' ');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
  for (long long left = size; left > 0;) {
    long long chunk = std::min<long long>(left, static_cast<long long>(block.size()));
    writeAll(1, std::string_view(block).substr(0, static_cast<std::size_t>(chunk)));
    left -= chunk;
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view command = argv[i];
    auto operand = [&]() -> std::string { return ++i < argc ? argv[i] : ""; };
    if (command == "print") {
      line(1, operand());
    } else if (command == "stderr") {
      line(2, operand());
    } else if (command == "args") {
      while (++i < argc) line(1, "[" + std::string(argv[i]) + "]");
    } else if (command == "cwd") {
      char buffer[4096];
      line(1, ::getcwd(buffer, sizeof buffer) != nullptr ? buffer : "error");
    } else if (command == "env") {
      std::string name = operand();
      const char* value = std::getenv(name.c_str());
      line(1, value != nullptr ? name + "=" + value : name + " unset");
    } else if (command == "fds") {
      line(1, openDescriptors());
    } else if (command == "stdin") {
      line(1, stdinState());
    } else if (command == "spam") {
      spam(std::atoll(operand().c_str()));
    } else if (command == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(operand().c_str())));
    } else if (command == "handle") {
      line(1, ::fcntl(std::atoi(operand().c_str()), F_GETFD) >= 0 ? "open" : "closed");
    } else if (command == "pid") {
      line(1, std::to_string(::getpid()));
    } else if (command == "touch") {
      int fd = ::open(operand().c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) return 121;
      ::close(fd);
    } else if (command == "spawn") {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::close(1);
        ::close(2);
        std::this_thread::sleep_for(std::chrono::minutes(1));
        ::_exit(0);
      }
      line(1, std::to_string(pid));
    } else if (command == "raise") {
      ::raise(std::atoi(operand().c_str()));
    } else if (command == "exit") {
      return std::atoi(operand().c_str());
    } else {
      line(2, "test-child: unknown command " + std::string(command));
      return 125;
    }
  }
  return 0;
}
