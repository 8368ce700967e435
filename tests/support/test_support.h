#pragma once
// Helpers shared by the tests: scratch folders, an app folder holding the
// built executable and the fake engine, the running executable, and a small
// HTTP client.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/http.h"
#include "platform/process.h"

namespace support {

namespace fs = std::filesystem;

// A folder of its own under the system's temporary folder, removed at the end.
class ScratchDir {
 public:
  ScratchDir();
  ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ~ScratchDir();
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets an environment variable for the life of the scope, then puts the old
// value (or its absence) back.
class EnvironmentOverride {
 public:
  EnvironmentOverride(std::string name, const std::string& value);
  EnvironmentOverride(const EnvironmentOverride&) = delete;
  EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;
  ~EnvironmentOverride();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string readFile(const fs::path& path);
void writeFile(const fs::path& path, std::string_view bytes);
// Names in a folder that start with the prefix. The folders that running
// instances keep their temporary entries in are looked into, not listed; a
// folder that cannot be read yields one "<cannot list …>" name.
std::vector<std::string> entriesWithPrefix(const fs::path& dir, std::string_view prefix);

// A PNG of the given size, encoded in memory; a JPEG likewise.
std::string makePng(int width, int height);
std::string makeJpeg(int width, int height);

// The executable as shipped, and a test build of it whose job limits are
// lowered (a 1 MiB upload body, a 1.5 s probe).
inline const fs::path shippedExe = NALUMIR_EXE;
inline const fs::path quickLimitsExe = NALUMIR_QUICK_LIMITS_EXE;

// A folder laid out as the product is installed: the executable, and the
// fake engine under the engine's name in engine/, with an engine/models folder;
// `within` names the folders between the scratch folder and the app folder.
class AppFolder {
 public:
  explicit AppFolder(bool withEngine = true, const fs::path& exe = shippedExe,
                     const fs::path& within = {});
  const fs::path& dir() const { return dir_; }
  fs::path exe() const;
  fs::path engineDir() const { return dir() / "engine"; }
  // The fake engine's script for its next runs.
  void setEngineScript(std::string_view script) const;
  void removeEngine() const;

 private:
  ScratchDir scratch_;
  fs::path dir_;
};

// The executable running from an app folder, with its temporary folder
// pointing at a scratch folder of its own, so that tests can see every
// temporary folder, and its browser opener replaced by one that records the
// time and the URL in `record` (per platform: launchApp).
class RunningApp {
 public:
  explicit RunningApp(const AppFolder& app, const fs::path& sharedTemp = {});
  ~RunningApp();

  std::uint16_t port() const { return port_; }
  const std::string& url() const { return url_; }
  // How long after the start the browser opener was run.
  std::chrono::milliseconds openerDelay() const { return openerDelay_; }
  const fs::path& tempDir() const { return sharedTemp_.empty() ? temp_.path() : sharedTemp_; }
  // What the browser opener's descriptors pointed at, one per line.
  std::string openerDescriptors() const;
  // Ends the executable with SIGKILL, as a crash or the task manager would.
  void kill();
  // POSIX: sends the executable alone this signal and waits for its end,
  // described as describe() does ("signal: interrupt", "exit 0").
  std::string stop(int signal);
  // POSIX: the browser opener's blocked-signal mask, as /proc shows it.
  std::string openerSignalMask() const;
  // What the executable has written to its standard output and error so far.
  std::string output() const;

 private:
  ScratchDir bin_;
  ScratchDir temp_;
  fs::path sharedTemp_;
  std::optional<Process> process_;
  // Drains the executable's output pipe, so that nothing it prints can ever
  // block it; joined after the executable is killed.
  struct Output;
  std::shared_ptr<Output> output_;
  std::jthread drain_;
  std::uint16_t port_ = 0;
  std::string url_;
  std::chrono::milliseconds openerDelay_{0};
};

// Starts the app for RunningApp, from the folder `bin`.
Process launchApp(const AppFolder& app, const fs::path& bin, const fs::path& temp,
                  const fs::path& record);

// A fixture whose tests share one running executable with the fake engine.
class AppSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder = new AppFolder();
    app = new RunningApp(*folder);
  }
  static void TearDownTestSuite() {
    delete app;
    app = nullptr;
    delete folder;
    folder = nullptr;
  }
  static inline AppFolder* folder = nullptr;
  static inline RunningApp* app = nullptr;
};

// The /status answer of a board that has run no job.
inline const std::string idleStatusJson =
    "{\"busy\":false,\"elapsed\":0,\"idle\":0,\"logs\":null,\"progress\":-1,\"stage\":\"Ожидание\","
    "\"status\":\"\"}\n";

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool closed = false;  // the server closed the connection after this answer
  std::string header(const std::string& name) const;
};

struct OutgoingRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// "Host: 127.0.0.1:PORT" and its line end: what a browser sends for the page.
std::string hostHeader(std::uint16_t port);
// The request as bytes on the wire, with Content-Length, and with Host for
// the port unless the request names one.
std::string requestText(const OutgoingRequest& request, std::uint16_t port);

// The body of GET /status.
std::string statusOf(std::uint16_t port);

// One request on a connection of its own.
Answer request(std::uint16_t port, const OutgoingRequest& request);
Answer get(std::uint16_t port, const std::string& target);
// Whether an answer is a picture of this size as a job answers it: status
// 200, type image/png, and a PNG header saying so.
::testing::AssertionResult isPngOfSize(const Answer& answer, std::uint32_t width,
                                       std::uint32_t height);

// A multipart/form-data body: text fields, then one file part.
struct FilePart {
  std::string field = "photo";
  std::string fileName;
  std::string content;
};
OutgoingRequest uploadRequest(const std::vector<std::pair<std::string, std::string>>& fields,
                              const std::vector<FilePart>& files,
                              const std::string& target = "/up");

// A raw connection, for tests that need control over the bytes.
class Connection {
 public:
  explicit Connection(std::uint16_t port);
  ~Connection();
  void send(std::string_view bytes);
  // Reads one answer (headers and a Content-Length body).
  Answer receive();
  // Reads until the server closes; what came.
  std::string receiveAll();
  // Whether the server sends something (or closes) within the limit; a
  // bound for tests whose fault would be an answer that never comes.
  bool answersWithin(std::chrono::milliseconds limit);
  void close();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// In-process stand-ins for what a handler is given: a request with a body
// and a stop signal, and a response that keeps what was written.
class FakeRequest : public http::Request {
 public:
  std::optional<std::string> header(std::string_view) const override { return std::nullopt; }
  std::size_t headerCount(std::string_view) const override { return 0; }
  Result<std::size_t> readBody(std::span<char> into) override;
  std::stop_token stopToken() override { return stop.get_token(); }

  std::string body;
  std::size_t bodyRead = 0;
  std::stop_source stop;
};

class RecordedResponse : public http::Response {
 public:
  void setHeader(std::string_view name, std::string_view value) override {
    headers[std::string(name)] = value;
  }
  Result<void> writeHead(int code, std::uint64_t contentLength) override;
  Result<void> write(std::string_view bytes) override;
  void closeAfterAnswer() override {}

  std::function<void()> beforeWrite;  // runs before each piece of the body
  int status = 0;
  std::uint64_t length = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// "exit N" for an exit code, else the error's text.
std::string describe(const Result<std::uint32_t>& exit);

// The test child program (tests/platform/test_child.cpp) with these arguments.
ProcessOptions child(std::vector<std::string> args, std::string workDir = {});
// Starts a child with a fresh output pipe; a failure fails the test.
Process startChild(const ProcessOptions& options, std::stop_token stop = {});
// A child's whole output, up to the pipe's close.
std::string readToEnd(Process& process);

// Running, as opposed to gone or a zombie nobody has reaped yet (Linux: /proc).
bool running(int pid);

// Processes whose command line mentions the text (Linux: read from /proc).
std::vector<int> processesMentioning(const std::string& text);

// Polls until the predicate holds or the time is up.
bool eventually(const std::function<bool()>& predicate,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace support
