#pragma once
// Child processes: a program path and an argument vector (never a shell),
// a working directory, standard input empty, and standard output and
// standard error merged into one pipe that the parent reads as a stream.

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"

struct ProcessOptions {
  std::string program;            // a path; no search of PATH
  std::vector<std::string> args;  // without the program itself
  std::string workDir;            // empty: the parent's
  // Variables set for the child alone, on top of the parent's environment.
  std::vector<std::pair<std::string, std::string>> environment = {};
};

// The read end of the output pipe and the write end the child gets.
// Both are close-on-exec (not inheritable) from birth; only the child
// being started receives the write end, as its standard output and error.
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
// reaps it and closes every handle. A kill ends the child with whatever it
// started (on Linux its process group; on Windows its Job object). The child
// never outlives this process, however this process ends; on Linux it is
// also killed when the thread that started it ends, so start a child on the
// thread that waits for it.
class Process {
 public:
  // Starts the child and closes the parent's copy of the pipe's write end.
  // A raised `stop` keeps the child from starting ("context canceled"), or
  // kills it at once while it runs.
  static Result<Process> start(const ProcessOptions& options, OutputPipe pipe,
                               std::stop_token stop);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  // Next bytes of the merged output; 0 once every writer has closed. A read
  // that fails kills the child: nobody can drain its pipe any more, and a
  // child blocked on a full pipe would keep a wait() waiting for ever.
  Result<std::size_t> read(std::span<char> into);

  // Waits for the exit. The value is the exit code; a child ended by a
  // signal is an error such as "signal: killed". Drain the output first:
  // a child blocked on a full pipe never exits. Safe beside kill().
  Result<std::uint32_t> wait();

  // Ends the child at once; does nothing once it has been waited for.
  void kill();

  struct State;

 private:
  Process();
  std::unique_ptr<State> state_;
};

// A run to the end with all output collected. A child that cannot start,
// fails or is stopped leaves in `output` whatever it wrote until then.
struct CollectedRun {
  std::string output;
  Result<std::uint32_t> exit;  // the start failure, or what wait() said
};

CollectedRun runCollecting(const ProcessOptions& options, std::stop_token stop);
