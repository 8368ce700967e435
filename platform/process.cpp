/*
 * Runs one child to completion on the calling thread: gathers its output until end of file, then
 * reaps it and returns both.
 */
#include "platform/process.h"

#include <array>
#include <optional>

CollectedRun runCollecting(const ProcessOptions& options, std::stop_token stop) {
  Result<OutputPipe> pipe = OutputPipe::create();
  if (!pipe) return {"", pipe.failure()};
  Result<Process> process = Process::start(options, std::move(*pipe), std::move(stop));
  if (!process) return {"", process.failure()};

  std::string output;
  std::optional<Error> readFailure;
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    Result<std::size_t> count = process->read(buffer);
    if (!count) {
      readFailure = count.failure();  // the read has killed the child
      break;
    }
    if (*count == 0) break;
    output.append(buffer.data(), *count);
  }
  Result<std::uint32_t> exit = process->wait();
  // The read error is the cause and wins; the wait result may show only the kill that followed it.
  if (readFailure) exit = *readFailure;
  return {std::move(output), std::move(exit)};
}
