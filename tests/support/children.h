#pragma once
// Child processes: the test child program, and what runs on this machine.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace support {

// "exit N" for an exit code, else the error's text.
std::string describe(const Result<std::uint32_t>& exit);

// The test child program (tests/platform/test_child-*.cpp) with these arguments.
ProcessOptions child(std::vector<std::string> args, std::string workDir = {});
// Starts a child with a fresh output pipe; a failure fails the test.
Process startChild(const ProcessOptions& options, std::stop_token stop = {});
// A child's whole output, up to the pipe's close.
std::string readToEnd(Process& process);

// How a program that calls abort() ends, as the engine's failure answer
// says it.
extern const std::string abortedEnd;

// Running, as opposed to gone or a zombie nobody has reaped yet.
bool running(int pid);

// This process's threads and open descriptors, where the system shows them
// (Linux: /proc; nothing elsewhere).
std::optional<std::pair<std::size_t, std::size_t>> threadsAndDescriptors();

// Processes other than this one whose command line (or, on Windows, image
// path) mentions the text (UTF-8).
std::vector<int> processesMentioning(const std::string& text);

}  // namespace support
