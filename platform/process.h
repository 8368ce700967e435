#pragma once
// Child processes: a program path and an argument vector (never a shell),
// a working directory, standard input empty, and standard output and
// standard error merged into one pipe that the parent reads as a stream.

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/result.h"

struct ProcessOptions {
  std::string program;
  std::vector<std::string> args;  // without the program itself
  std::string workDir;
};

// The read end of the output pipe and the write end the child gets.
// Both are close-on-exec from birth.
class OutputPipe {
 public:
  static Result<OutputPipe> create();
  OutputPipe(OutputPipe&&) noexcept;
  OutputPipe& operator=(OutputPipe&&) noexcept;
  ~OutputPipe();

  struct Handles;

 private:
  OutputPipe();
  std::unique_ptr<Handles> handles_;
  friend class Process;
};

// A running child. Move-only; the destructor kills it if it still runs,
// reaps it and closes every handle.
class Process {
 public:
  // Starts the child. When `stop` is raised (before or during the run) the
  // child is killed at once.
  static Result<Process> start(const ProcessOptions& options, OutputPipe pipe, std::stop_token stop);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  // Next bytes of the merged output; 0 once every writer has closed.
  Result<std::size_t> read(std::span<char> into);

  // Waits for the exit. The value is the exit code; a child ended by a
  // signal is an error such as "signal: killed".
  Result<std::uint32_t> wait();

  void kill();

  struct State;

 private:
  Process();
  std::unique_ptr<State> state_;
};
