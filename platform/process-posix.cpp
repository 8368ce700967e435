// Child processes on Linux, by vfork and exec rather than posix_spawn: the
// child must ask for the parent-death signal itself, which posix_spawn has
// no way to do. Not by fork: it copies the page tables of a server with
// dozens of threads and holds its memory map meanwhile (1 to 8 ms on a
// virtual machine), so every other thread that touches a new page waits, and
// answers stall while a job starts. The vfork child borrows the calling
// thread's memory and stack until exec, with its own descriptors, signal
// handlers and mask; the caller waits, the other threads run on.
// Everything the child uses is made before vfork, and the child only makes
// system calls and writes nothing the parent reads but the report pipe.

#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

extern char** environ;

namespace {

std::string errnoText(int error) {
  return std::system_category().message(error);
}

// The system's text for the code, after `context` when there is one, with the
// code kept. errno is read once, as the argument, before the text is built.
Error errnoError(int code, std::string_view context = {}) {
  return {std::string(context) + errnoText(code), std::error_code(code, std::generic_category())};
}

void closeQuietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// "Killed" -> "killed", as in "signal: killed".
std::string signalText(int signal) {
  const char* name = ::strsignal(signal);
  std::string text = name != nullptr ? name : "signal " + std::to_string(signal);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// What the child needs, made before vfork: after it, in a process with many
// threads, the child may only make async-signal-safe calls.
struct ChildSetup {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* workDir;  // null: the parent's
  int outputFd;
  int reportFd;  // the child writes its errno here when it cannot exec
  pid_t parent;
  int descriptorLimit;  // for the fallback of close_range
};

[[noreturn]] void failInChild(int reportFd) {
  int error = errno;
  while (::write(reportFd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Runs in the child, between vfork and exec; never returns.
[[noreturn]] void becomeChild(const ChildSetup& setup) {
  // Default handling for every signal and an empty mask, whatever the server
  // set for itself (an ignored SIGPIPE would otherwise carry over). The
  // parent blocked all signals around vfork, so no handler runs meanwhile
  // (one would run on the borrowed stack).
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &byDefault, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // A group of its own, so that a kill reaches whatever the child starts.
  ::setpgid(0, 0);
  // Killed when the server dies, however it dies. The signal is tied to the
  // thread that forked; if the parent is already gone, nobody waits for us.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failInChild(setup.reportFd);
  if (::getppid() != setup.parent) ::_exit(127);

  // 0 from /dev/null, 1 and 2 the pipe. Both pipes are moved above 2 first
  // in case the server runs with a standard descriptor closed: one of them
  // may then be 0, 1 or 2, which the dup2 calls below would close.
  int report = ::fcntl(setup.reportFd, F_DUPFD_CLOEXEC, 3);
  if (report < 0) failInChild(setup.reportFd);
  int output = ::fcntl(setup.outputFd, F_DUPFD_CLOEXEC, 3);
  if (output < 0) failInChild(report);
  int input = ::open("/dev/null", O_RDONLY);
  if (input < 0) failInChild(report);
  if (input != 0 && (::dup2(input, 0) < 0 || ::close(input) < 0)) failInChild(report);
  if (::dup2(output, 1) < 0 || ::dup2(output, 2) < 0) failInChild(report);
  // No descriptor but 0, 1 and 2 passes exec: libraries in this process
  // (the socket layer among them) do not all open theirs close-on-exec.
  // Marked rather than closed, so that the report pipe works until exec.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < setup.descriptorLimit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }

  if (setup.workDir != nullptr && ::chdir(setup.workDir) != 0) failInChild(report);
  ::execve(setup.program, setup.argv, setup.envp);
  failInChild(report);
}

int descriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

// The parent's environment with the options' variables set on top; the
// strings own the text that the pointers (null-terminated) point into.
struct ChildEnvironment {
  std::vector<std::string> entries;
  std::vector<char*> pointers;

  explicit ChildEnvironment(const ProcessOptions& options) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view text = *entry;
      bool replaced = std::ranges::any_of(options.environment, [&](const auto& variable) {
        return text.starts_with(variable.first + "=");
      });
      if (!replaced) entries.emplace_back(text);
    }
    for (const auto& [name, value] : options.environment) entries.push_back(name + "=" + value);
    for (std::string& entry : entries) pointers.push_back(entry.data());
    pointers.push_back(nullptr);
  }
};

// Starts the child; its pid, or the errno of what failed, in the parent or
// in the child before exec.
Result<pid_t> forkAndExec(const ProcessOptions& options, char* const* argv, char* const* envp,
                          int outputFd) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errnoError(errno);
  ChildSetup setup{options.program.c_str(),
                   argv,
                   envp,
                   options.workDir.empty() ? nullptr : options.workDir.c_str(),
                   outputFd,
                   report[1],
                   ::getpid(),
                   descriptorLimit()};

  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::vfork();
  if (pid == 0) becomeChild(setup);
  int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return errnoError(forkError);
  }
  // Also from this side, so that a kill of the group right after start
  // reaches the child whichever of the two calls runs first.
  ::setpgid(pid, pid);

  // Nothing to read means exec succeeded (the pipe closed with it).
  int childError = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &childError, sizeof childError);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got <= 0) return pid;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return errnoError(childError);
}

}  // namespace

// ---- OutputPipe ----

struct OutputPipe::Handles {
  int readFd = -1;
  int writeFd = -1;
  ~Handles() {
    closeQuietly(readFd);
    closeQuietly(writeFd);
  }
};

OutputPipe::OutputPipe() : handles_(std::make_unique<Handles>()) {}
OutputPipe::OutputPipe(OutputPipe&&) noexcept = default;
OutputPipe& OutputPipe::operator=(OutputPipe&&) noexcept = default;
OutputPipe::~OutputPipe() = default;

Result<OutputPipe> OutputPipe::create() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errnoError(errno, "pipe: ");
  OutputPipe pipe;
  pipe.handles_->readFd = fds[0];
  pipe.handles_->writeFd = fds[1];
  return pipe;
}

// ---- Process ----

struct Process::State {
  // Runs on whichever thread raises the stop token.
  struct KillOnStop {
    State* state;
    void operator()() const { state->killUnlessReaped(); }
  };

  pid_t pid = -1;
  int readFd = -1;
  std::mutex mutex;  // guards reaped and status: the pid is not ours once reaped
  bool reaped = false;
  Result<std::uint32_t> status = Error{"process not waited for"};
  std::optional<std::stop_callback<KillOnStop>> onStop;

  // The whole group: what the child started goes with it. Until the child
  // is reaped its pid names it and its group, never a recycled one.
  void killUnlessReaped() {
    std::lock_guard lock(mutex);
    if (pid > 0 && !reaped && ::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  }

  // Reaps after waitid(WNOWAIT) has seen the exit, so a kill() meanwhile
  // still hits our own zombie and never a recycled pid.
  Result<std::uint32_t> reap() {
    if (pid <= 0) return status;
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      std::lock_guard lock(mutex);
      if (!reaped) {
        // Someone else reaped it (e.g. SIGCHLD ignored): the pid is gone.
        reaped = true;
        status = errnoError(errno, "wait: ");
      }
      return status;
    }
    std::lock_guard lock(mutex);
    if (reaped) return status;
    int raw = 0;
    pid_t done;
    do {
      done = ::waitpid(pid, &raw, 0);
    } while (done < 0 && errno == EINTR);
    reaped = true;
    if (done < 0) {
      status = errnoError(errno, "wait: ");
    } else if (WIFEXITED(raw)) {
      status = static_cast<std::uint32_t>(WEXITSTATUS(raw));
    } else if (WIFSIGNALED(raw)) {
      std::string text = "signal: " + signalText(WTERMSIG(raw));
      if (WCOREDUMP(raw)) text += " (core dumped)";
      status = Error{text};
    } else {
      status = Error{"wait: unexpected status " + std::to_string(raw)};
    }
    return status;
  }

  ~State() {
    onStop.reset();  // waits for a callback running on another thread
    killUnlessReaped();
    reap();
    closeQuietly(readFd);
  }
};

Process::Process() : state_(std::make_unique<State>()) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

Result<Process> Process::start(const ProcessOptions& options, OutputPipe pipe,
                               std::stop_token stop) {
  if (stop.stop_requested()) return cancelled();
  OutputPipe::Handles& handles = *pipe.handles_;

  std::vector<char*> argv;
  argv.reserve(options.args.size() + 2);
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const std::string& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // A failed chdir or exec in the child is reported back, so a missing
  // program is an error here and not an exit code.
  ChildEnvironment environment(options);
  Result<pid_t> started =
      forkAndExec(options, argv.data(), environment.pointers.data(), handles.writeFd);
  closeQuietly(handles.writeFd);  // only the child may hold it, or no EOF ever comes
  if (!started) {
    return Error{"fork/exec " + options.program + ": " + started.error(), started.errorCode()};
  }
  pid_t pid = *started;

  Process process;
  State& state = *process.state_;
  state.pid = pid;
  state.readFd = std::exchange(handles.readFd, -1);
  // Runs at once, on this thread, if the token was raised since the check above.
  state.onStop.emplace(std::move(stop), State::KillOnStop{&state});
  return process;
}

Result<std::size_t> Process::read(std::span<char> into) {
  for (;;) {
    ssize_t count = ::read(state_->readFd, into.data(), into.size());
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EINTR) {
      Error failure = errnoError(errno, "read: ");
      state_->killUnlessReaped();
      return failure;
    }
  }
}

Result<std::uint32_t> Process::wait() {
  return state_->reap();
}

void Process::kill() {
  if (state_) state_->killUnlessReaped();
}
