// oneDNN runs on OpenMP (GNU's libgomp), whose threads spin between parallel
// regions unless OMP_WAIT_POLICY says "passive"; libgomp reads it once, as
// the library loads, before main. So the program sets it and executes itself
// again, once: the second time it finds the variable set.

#include "cpu_engine/network/threads.h"

#include <execinfo.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {
constexpr int lowerPriorityBy = 10;

// glibc loads the unwinder (libgcc_s) the first time an exception passes
// through a frame of its own, or a thread is unwound: when that first time
// is an allocation failing, the load fails too and the program aborts
// instead of saying that memory ran out. A backtrace loads it now.
void loadTheUnwinder() {
  void* frame = nullptr;
  (void)::backtrace(&frame, 1);
}
}  // namespace

void shareTheMachine(char** argv) {
  loadTheUnwinder();
  const char* policy = std::getenv("OMP_WAIT_POLICY");
  if (policy != nullptr && std::strcmp(policy, "passive") == 0) return;
  // Lowered before the second start, which keeps it: only once in all.
  errno = 0;
  int now = ::getpriority(PRIO_PROCESS, 0);
  if (errno == 0) (void)::setpriority(PRIO_PROCESS, 0, now + lowerPriorityBy);
  // Started again by its own path, not /proc/self/exe, so that the process
  // list names it "nalumir-cpu" rather than "exe".
  std::error_code unknown;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", unknown).string();
  if (unknown) self = "/proc/self/exe";
  if (::setenv("OMP_WAIT_POLICY", "passive", 1) == 0) ::execv(self.c_str(), argv);
  // Where that fails the run goes on, its threads spinning between layers.
}
