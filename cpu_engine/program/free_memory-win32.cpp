// Windows: the physical memory GlobalMemoryStatusEx reports as available.

#include "cpu_engine/program/free_memory.h"

#include "platform/win32.h"

std::optional<std::uint64_t> availableMemory() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
  return std::uint64_t(status.ullAvailPhys);
}
