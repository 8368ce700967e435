// Child processes on Windows. The child gets the pipe's write end as its
// standard output and error, the NUL device as its standard input, and no
// other handle (PROC_THREAD_ATTRIBUTE_HANDLE_LIST). It starts suspended only
// to be put in a job object that kills it when the job's last handle
// closes, so it never outlives this process, however this process ends.

#include <mutex>
#include <optional>
#include <utility>

#include "platform/process.h"
#include "platform/win32.h"

namespace {

using win32::Handle;

// The list of handles a child may inherit, destroyed on every way out.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  ~InheritList() {
    if (ready_) DeleteProcThreadAttributeList(list());
  }

  Result<LPPROC_THREAD_ATTRIBUTE_LIST> build() {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (!InitializeProcThreadAttributeList(list(), 1, 0, &size)) {
      return win32::lastError("InitializeProcThreadAttributeList");
    }
    ready_ = true;
    if (!UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return win32::lastError("UpdateProcThreadAttribute");
    }
    return list();
  }

 private:
  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  bool ready_ = false;
};

// A job that ends every process in it when its handle closes.
Result<Handle> killOnCloseJob() {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return win32::lastError("CreateJobObject");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof limits)) {
    return win32::lastError("SetInformationJobObject");
  }
  return job;
}

// The NUL device for reading, inheritable: it is handed to one child only,
// through that child's handle list.
Result<Handle> nullInput() {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                         OPEN_EXISTING, 0, nullptr));
  if (!nul) return win32::lastError("open NUL");
  return nul;
}

// The parent's environment with the options' variables set on top, as the
// block CreateProcessW takes: "NAME=VALUE" strings, each ended by a null,
// and one more null at the end. Names compare without regard to case.
std::wstring childEnvironment(const ProcessOptions& options) {
  std::wstring block;
  wchar_t* parent = GetEnvironmentStringsW();
  for (const wchar_t* entry = parent; entry != nullptr && *entry != L'\0';
       entry += wcslen(entry) + 1) {
    std::wstring_view text = entry;
    bool replaced = false;
    for (const auto& variable : options.environment) {
      std::wstring prefix = win32::widen(variable.first) + L"=";
      replaced = replaced ||
                 (text.size() >= prefix.size() &&
                  CompareStringOrdinal(text.data(), static_cast<int>(prefix.size()), prefix.data(),
                                       static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL);
    }
    if (!replaced) block.append(text).push_back(L'\0');
  }
  if (parent != nullptr) FreeEnvironmentStringsW(parent);
  for (const auto& [name, value] : options.environment) {
    block.append(win32::widen(name + "=" + value)).push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

}  // namespace

// ---- OutputPipe ----

struct OutputPipe::Handles {
  Handle read;
  Handle write;
};

OutputPipe::OutputPipe() : handles_(std::make_unique<Handles>()) {}
OutputPipe::OutputPipe(OutputPipe&&) noexcept = default;
OutputPipe& OutputPipe::operator=(OutputPipe&&) noexcept = default;
OutputPipe::~OutputPipe() = default;

Result<OutputPipe> OutputPipe::create() {
  // The write end is inheritable so that it can go into a child's handle
  // list; the list, not this flag, decides which child gets it.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) return win32::lastError("pipe");
  OutputPipe pipe;
  pipe.handles_->read.reset(readEnd);
  pipe.handles_->write.reset(writeEnd);
  if (!SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0)) return win32::lastError("pipe");
  return pipe;
}

// ---- Process ----

struct Process::State {
  // Runs on whichever thread raises the stop token.
  struct KillOnStop {
    State* state;
    void operator()() const { state->kill(); }
  };

  Handle process;
  Handle job;
  Handle readEnd;
  std::mutex mutex;  // guards exited
  bool exited = false;
  std::optional<std::stop_callback<KillOnStop>> onStop;

  // The handle keeps the process object alive, so unlike a pid it can
  // never name another process, and a kill after the exit does nothing.
  // The job ends whatever the child started too: a grandchild holding the
  // pipe would otherwise keep the reader waiting.
  void kill() {
    std::lock_guard lock(mutex);
    if (!process || exited) return;
    if (!job || !TerminateJobObject(job.get(), 1)) TerminateProcess(process.get(), 1);
  }

  Result<std::uint32_t> wait() {
    if (!process) return Error{"process not started"};
    if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
      return win32::lastError("wait");
    }
    std::lock_guard lock(mutex);
    exited = true;
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) return win32::lastError("wait");
    return static_cast<std::uint32_t>(code);
  }

  ~State() {
    onStop.reset();  // waits for a callback running on another thread
    kill();
    if (process) WaitForSingleObject(process.get(), INFINITE);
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
  const std::string failure = "fork/exec " + options.program;

  Result<Handle> job = killOnCloseJob();
  if (!job) return job.failure();
  Result<Handle> input = nullInput();
  if (!input) return input.failure();
  InheritList inherit({input->get(), handles.write.get()});
  Result<LPPROC_THREAD_ATTRIBUTE_LIST> attributes = inherit.build();
  if (!attributes) return attributes.failure();

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input->get();
  startup.StartupInfo.hStdOutput = handles.write.get();
  startup.StartupInfo.hStdError = handles.write.get();
  startup.lpAttributeList = *attributes;

  std::wstring program = win32::widen(options.program);
  std::wstring commandLine = win32::commandLine(options.program, options.args);
  std::wstring workDir = win32::widen(options.workDir);
  std::wstring environment;
  if (!options.environment.empty()) environment = childEnvironment(options);
  // No flag that hides or detaches the console: a console program started
  // from this windowless one gets a console window of its own.
  PROCESS_INFORMATION started{};
  BOOL created =
      CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                     CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                     environment.empty() ? nullptr : environment.data(),
                     workDir.empty() ? nullptr : workDir.c_str(), &startup.StartupInfo, &started);
  DWORD createError = GetLastError();
  handles.write.reset();  // only the child may hold it, or no end of output ever comes
  if (!created) return win32::error(failure, createError);

  Process process;
  State& state = *process.state_;
  state.process.reset(started.hProcess);
  Handle thread(started.hThread);
  // In the job before its first instruction, or not at all.
  if (!AssignProcessToJobObject(job->get(), started.hProcess)) {
    Error assignError = win32::lastError(failure);
    TerminateProcess(started.hProcess, 1);
    return assignError;
  }
  state.job = std::move(*job);
  ResumeThread(thread.get());
  state.readEnd = std::move(handles.read);
  // Runs at once, on this thread, if the token was raised since the check above.
  state.onStop.emplace(std::move(stop), State::KillOnStop{&state});
  return process;
}

Result<std::size_t> Process::read(std::span<char> into) {
  DWORD got = 0;
  DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(into.size(), 1u << 30));
  if (!ReadFile(state_->readEnd.get(), into.data(), wanted, &got, nullptr)) {
    DWORD code = GetLastError();
    // Every writer has closed: the end of the output.
    if (code == ERROR_BROKEN_PIPE) return std::size_t{0};
    state_->kill();
    return win32::error("read", code);
  }
  return static_cast<std::size_t>(got);
}

Result<std::uint32_t> Process::wait() {
  return state_->wait();
}

void Process::kill() {
  if (state_) state_->kill();
}
