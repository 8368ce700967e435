/*
 * Takes the peak from getrusage, into a struct zeroed beforehand.
 */
#include "bench/peak_memory.h"

#include <sys/resource.h>

double peakMegabytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024;  // kilobytes on Linux
}
