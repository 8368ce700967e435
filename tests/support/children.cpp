#include "support/children.h"

#include <gtest/gtest.h>

#include <array>

#include "support/scratch.h"

namespace support {

ProcessOptions child(std::vector<std::string> args, std::string workDir) {
  return {TEST_CHILD, std::move(args), std::move(workDir)};
}

Process startChild(const ProcessOptions& options, std::stop_token stop) {
  Result<OutputPipe> pipe = OutputPipe::create();
  EXPECT_TRUE(pipe.ok()) << pipe.error();
  Result<Process> process = Process::start(options, std::move(*pipe), std::move(stop));
  EXPECT_TRUE(process.ok()) << process.error();
  return std::move(*process);
}

std::string readToEnd(Process& process) {
  std::string output;
  std::array<char, 4096> buffer;
  for (;;) {
    Result<std::size_t> count = process.read(buffer);
    EXPECT_TRUE(count.ok()) << count.error();
    if (!count.ok() || *count == 0) return output;
    output.append(buffer.data(), *count);
  }
}

std::string describe(const Result<std::uint32_t>& exit) {
  return exit.ok() ? "exit " + std::to_string(exit.value()) : exit.error();
}

}  // namespace support
