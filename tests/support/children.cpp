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

std::vector<int> processesMentioning(const std::string& text) {
  std::vector<int> pids;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (readFile(entry.path() / "cmdline").find(text) != std::string::npos)
      pids.push_back(std::stoi(name));
  }
  return pids;
}

std::string describe(const Result<std::uint32_t>& exit) {
  return exit.ok() ? "exit " + std::to_string(exit.value()) : exit.error();
}

bool running(int pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace support
