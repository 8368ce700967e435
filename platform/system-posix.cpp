#include "platform/system.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

extern char** environ;

std::filesystem::path executableDir() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !exe.has_parent_path()) return ".";
  return exe.parent_path();
}

void onStop(void (*cleanUp)()) {
  sigset_t stops;
  sigemptyset(&stops);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
  // Blocked before any other thread exists, so every thread inherits the
  // mask and the signal waits for the one thread that takes it. A signal the
  // tool was started to ignore (a background job's Ctrl+C, nohup's hang-up)
  // is discarded before it is ever pending, so it stays ignored.
  if (::pthread_sigmask(SIG_BLOCK, &stops, nullptr) != 0) return;
  try {
    std::thread([stops, cleanUp] {
      int signal = 0;
      if (::sigwait(&stops, &signal) != 0) return;
      cleanUp();
      // Ends by the signal itself, as it would have without the clean-up.
      ::signal(signal, SIG_DFL);
      ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
      ::raise(signal);
      std::_Exit(128 + signal);
    }).detach();
  } catch (const std::system_error&) {
    ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
  }
}

namespace {

// One unbuffered write, so the line is out at once even into a pipe or a
// file. A reader that has gone away must not end the tool: SIGPIPE is held
// back on this thread for the write and a pending one taken off again.
void writeLine(int fd, const std::string& text) {
  std::string line = text + "\n";
  sigset_t pipeSignal, previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  if (::write(fd, line.data(), line.size()) < 0 && errno == EPIPE) {
    timespec now{};
    while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

void announceUrl(const std::string& url) {
  writeLine(STDOUT_FILENO, url);
}

void reportStartFailure(const std::string& reason) {
  writeLine(STDERR_FILENO, "nalumir: " + reason);
}

void openBrowser(std::string url) {
  // Detached on purpose: the process never waits for the browser, and ends
  // with _Exit when serving ends, whatever this task is doing.
  std::thread([url = std::move(url)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2})
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    // Nothing else: a browser that this starts afresh would otherwise keep
    // the listening socket, and the port, open after this process is gone.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Nor the stop signals that the tool keeps blocked for its own use.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    std::string program = "xdg-open";
    char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdg-open", &actions, &attributes, argv, environ) == 0) {
      // Reaped here so that no zombie is left; the outcome is not looked at.
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }).detach();
}

int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
}
