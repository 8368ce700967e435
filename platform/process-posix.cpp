#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

extern char** environ;

namespace {

std::string errnoText(int error) {
  return std::system_category().message(error);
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

// posix_spawn's attribute and file-action objects, destroyed on every way out.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Builds what the child gets. The child starts with default signal handling
// and an empty mask whatever the server set for itself (an ignored SIGPIPE
// would otherwise carry over), and with no descriptor but 0, 1 and 2:
// libraries in this process (the socket layer among them) do not all open
// their descriptors close-on-exec.
int prepare(SpawnSetup& setup, const ProcessOptions& options, int outputFd) {
  sigset_t signals;
  sigfillset(&signals);
  int error = posix_spawnattr_setsigdefault(&setup.attributes, &signals);
  sigemptyset(&signals);
  if (error == 0) error = posix_spawnattr_setsigmask(&setup.attributes, &signals);
  if (error == 0) {
    error =
        posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  posix_spawn_file_actions_t* actions = &setup.actions;
  if (error == 0) error = posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
  if (error == 0) error = posix_spawn_file_actions_adddup2(actions, outputFd, 1);
  if (error == 0) error = posix_spawn_file_actions_adddup2(actions, outputFd, 2);
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(actions, 3);
  if (error == 0 && !options.workDir.empty()) {
    error = posix_spawn_file_actions_addchdir_np(actions, options.workDir.c_str());
  }
  return error;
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
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error{"pipe: " + errnoText(errno)};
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

  void killUnlessReaped() {
    std::lock_guard lock(mutex);
    if (pid > 0 && !reaped) ::kill(pid, SIGKILL);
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
        status = Error{"wait: " + errnoText(errno)};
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
      status = Error{"wait: " + errnoText(errno)};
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
  if (stop.stop_requested()) return Error{"context canceled"};
  OutputPipe::Handles& handles = *pipe.handles_;

  std::vector<char*> argv;
  argv.reserve(options.args.size() + 2);
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const std::string& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  ChildEnvironment environment(options);
  int error = prepare(setup, options, handles.writeFd);
  pid_t pid = -1;
  // glibc's posix_spawn reports a failed chdir or exec in the child as its
  // own result, so a missing program is an error here and not an exit code.
  if (error == 0) {
    error = ::posix_spawn(&pid, options.program.c_str(), &setup.actions, &setup.attributes,
                          argv.data(), environment.pointers.data());
  }
  closeQuietly(handles.writeFd);  // only the child may hold it, or no EOF ever comes
  if (error != 0) return Error{"fork/exec " + options.program + ": " + errnoText(error)};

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
    if (errno != EINTR) return Error{"read: " + errnoText(errno)};
  }
}

Result<std::uint32_t> Process::wait() {
  return state_->reap();
}

void Process::kill() {
  if (state_) state_->killUnlessReaped();
}
