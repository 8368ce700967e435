// The network's threads are our own (workers.h), which sleep on a condition
// variable while they wait; nothing here runs OpenMP. What is left is the
// priority: below the tool's server and the user's browser, which run at
// the normal one.

#include "cpu_engine/network/threads.h"

#include "platform/win32.h"

void shareTheMachine(char**) {
  // Where it fails the run goes on at the normal priority.
  (void)SetPriorityClass(GetCurrentProcess(), BELOW_NORMAL_PRIORITY_CLASS);
}

int usableCores() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
  int count = 0;
  for (; process != 0; process &= process - 1) ++count;
  return count;
}
