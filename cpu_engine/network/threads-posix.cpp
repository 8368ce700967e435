// oneDNN runs on OpenMP (GNU's libgomp), whose threads spin between parallel
// regions unless OMP_WAIT_POLICY says "passive"; libgomp reads it once, as
// the library loads, before main. So the program sets it and executes itself
// again, once: the second time it finds the variable set.

#include "cpu_engine/network/threads.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
constexpr int lowerPriorityBy = 10;
}

void shareTheMachine(char** argv) {
  const char* policy = std::getenv("OMP_WAIT_POLICY");
  if (policy != nullptr && std::strcmp(policy, "passive") == 0) return;
  // Lowered before the second start, which keeps it: only once in all.
  errno = 0;
  int now = ::getpriority(PRIO_PROCESS, 0);
  if (errno == 0) (void)::setpriority(PRIO_PROCESS, 0, now + lowerPriorityBy);
  if (::setenv("OMP_WAIT_POLICY", "passive", 1) == 0) ::execv("/proc/self/exe", argv);
  // Where that fails the run goes on, its threads spinning between layers.
}

int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
}
