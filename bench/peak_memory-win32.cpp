/*
 * Takes the peak from the process's memory counters; a failed query gives 0.
 */
#include "bench/peak_memory.h"

#include "platform/win32.h"

#include <psapi.h>

double peakMegabytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return double(counters.PeakWorkingSetSize) / (1 << 20);
}
