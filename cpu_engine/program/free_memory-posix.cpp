// Linux: /proc/meminfo's MemAvailable, the kernel's estimate of what can be
// had without swapping (free memory and the caches it can drop).

#include "cpu_engine/program/free_memory.h"

#include <fstream>
#include <sstream>
#include <string>

std::optional<std::uint64_t> availableMemory() {
  std::ifstream file("/proc/meminfo");
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string name;
    std::uint64_t kilobytes = 0;
    if (fields >> name >> kilobytes && name == "MemAvailable:") return kilobytes * 1024;
  }
  return std::nullopt;
}
