/*
 * Gives the tests their tools: scratch folders, generated pictures, a launched copy of the app, a
 * blocking HTTP client on Boost.Asio and Beast, in-memory requests and responses, and queries
 * about child processes. A typical test builds an AppFolder, starts a RunningApp from it, and
 * takes the port from the URL that the replaced browser opener recorded. That port goes to
 * request() or to a Connection, which hand back parsed Answers. RunningApp drains the process's
 * output on a thread, so the process must be killed before that thread can be joined. Failures of
 * the network calls mostly surface as exceptions, which fail the test.
 */
#include "support/test_support.h"

#include <signal.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <stb_image_write.h>

#include "platform/engine_names.h"
#include "platform/files.h"

namespace support {

// Shared by the drain thread, which appends, and output(), which copies; both take the lock.
struct RunningApp::Output {
  std::mutex lock;
  std::string text;
};

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

ScratchDir::ScratchDir() {
  static std::mt19937_64 random{std::random_device{}()};
  auto base = fs::temp_directory_path();
  for (;;) {
    path_ = base / ("nalumir-test-" + std::to_string(random()));
    // create_directory returns false when the folder already exists, so a taken name leads to
    // another draw; other failures throw and so cannot loop for ever.
    if (fs::create_directory(path_)) break;
  }
}

ScratchDir::~ScratchDir() {
  // A moved-from object has an empty path, and its folder now belongs to the object it was moved
  // into.
  if (path_.empty()) return;
  std::error_code ignored;
  // A test may have taken rights away from the folder; without them remove_all could not list or
  // empty it. The error_code overloads keep the destructor from throwing.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

// A file that is absent or cannot be opened reads as an empty string; the /proc helpers below
// count on that when a process ends in between.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> entriesWithPrefix(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> names;
  std::error_code error;
  // On an error the iterator equals the end iterator, so for a folder that is gone the loop below
  // runs no times and the list stays empty.
  fs::directory_iterator listing(dir, error);
  // A folder that cannot be listed is not an empty one (a folder that is
  // gone is).
  if (error && error != std::errc::no_such_file_or_directory)
    return {"<cannot list " + dir.filename().string() + ": " + error.message() + ">"};
  std::error_code ignored;
  for (const auto& entry : listing) {
    auto name = entry.path().filename().string();
    // Tested before the prefix, so an instance's folder is looked into even if its own name would
    // match. Names found inside come back as "folder/name". One that vanishes meanwhile adds
    // nothing.
    if (name.starts_with(instanceTempPrefix) && entry.is_directory(ignored)) {
      for (auto& inner : entriesWithPrefix(entry.path(), prefix))
        names.push_back(name + "/" + inner);
    } else if (name.starts_with(prefix)) {
      names.push_back(name);
    }
  }
  return names;
}

namespace {

// The encoder hands over its output in pieces; `context` is the std::string given as the second
// argument of the stbi call.
void appendBytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                             static_cast<std::size_t>(size));
}

// Tightly packed RGB rows: red grows from left to right, green from top to bottom, blue stays
// constant. For a width of 3 the red values are 0, 127 and 255. The max() keeps a side of one
// pixel from dividing by zero.
std::vector<unsigned char> gradient(int width, int height) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Widened before the multiplication, so that the index of a large picture does not overflow
      // int.
      auto* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = static_cast<unsigned char>(x * 255 / std::max(1, width - 1));
      p[1] = static_cast<unsigned char>(y * 255 / std::max(1, height - 1));
      p[2] = 128;
    }
  return pixels;
}

}  // namespace

std::string makePng(int width, int height) {
  std::string out;
  auto pixels = gradient(width, height);
  // The last argument is the row stride in bytes: three per pixel, with no padding.
  stbi_write_png_to_func(appendBytes, &out, width, height, 3, pixels.data(), width * 3);
  return out;
}

std::string makeJpeg(int width, int height) {
  std::string out;
  auto pixels = gradient(width, height);
  stbi_write_jpg_to_func(appendBytes, &out, width, height, 3, pixels.data(), 90);
  return out;
}

// dir_ is built from scratch_, so scratch_ must stay declared before it in the class.
AppFolder::AppFolder(bool withEngine, const fs::path& exe, const fs::path& within)
    : dir_(within.empty() ? scratch_.path() : scratch_.path() / within) {
  fs::create_directories(dir_);
  // The copy takes the file name of NALUMIR_EXE whichever build is passed in, so exe() finds a
  // quick-limits build too. `this->` is needed because the parameter hides the method.
  fs::copy_file(exe, this->exe());
  fs::create_directories(engineDir() / "models");
  if (withEngine) fs::copy_file(FAKE_ENGINE, engineDir() / engineFileName);
}

fs::path AppFolder::exe() const {
  return dir() / fs::path(NALUMIR_EXE).filename();
}

void AppFolder::setEngineScript(std::string_view script) const {
  writeFile(engineDir() / "fake-script", script);
}

// Removing an engine that was never placed is no error; the engine folder and its models stay.
void AppFolder::removeEngine() const {
  fs::remove(engineDir() / engineFileName);
}

namespace {

// Wall time rather than a steady clock, because it is compared with a time that another process
// recorded.
std::int64_t wallMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

RunningApp::RunningApp(const AppFolder& app, const fs::path& sharedTemp) : sharedTemp_(sharedTemp) {
  fs::path record = bin_.path() / "opened";
  auto started = wallMilliseconds();
  // Started from another folder, so that the engine is found through the
  // executable's own path and not through the working directory.
  process_.emplace(launchApp(app, bin_.path(), tempDir(), record));
  output_ = std::make_shared<Output>();
  // The thread uses a plain pointer to the process, so process_ must outlive it: drain_ is
  // declared later and therefore destroyed, and joined, first. The lambda takes no stop token, so
  // only a failed read or the pipe's end finishes it.
  drain_ = std::jthread([running = &*process_, output = output_] {
    std::array<char, 4096> chunk;
    for (;;) {
      auto got = running->read(chunk);
      if (!got || *got == 0) return;
      std::lock_guard lock(output->lock);
      output->text.append(chunk.data(), *got);
    }
  });

  // The destructor does not run when a constructor throws, but the members are still destroyed and
  // drain_ joined, hence the kill here.
  if (!eventually([&] { return fs::exists(record); })) {
    process_->kill();  // else the drain would wait on it for ever
    throw std::runtime_error("the browser opener never ran");
  }
  std::istringstream opened(readFile(record));
  std::int64_t when = 0;
  // The record holds the opener's time in milliseconds, then the URL, separated by white space.
  opened >> when >> url_;
  openerDelay_ = std::chrono::milliseconds(when - started);
  // The last colon, since the scheme has one too. For a URL ending in ":8123/", stoi reads 8123
  // and stops at the slash.
  auto colon = url_.rfind(':');
  port_ = static_cast<std::uint16_t>(std::stoi(url_.substr(colon + 1)));
}

RunningApp::~RunningApp() {
  // Killed first, so that the drain sees the pipe close and ends.
  if (process_) process_->kill();
}

std::string RunningApp::openerDescriptors() const {
  return readFile(bin_.path() / "opener-fds");
}

std::string RunningApp::openerSignalMask() const {
  return readFile(bin_.path() / "opener-signals");
}

std::string RunningApp::output() const {
  std::lock_guard lock(output_->lock);
  return output_->text;
}

// The names were lowered by receive() and the lookup is exact, so ask for "content-type", not
// "Content-Type". An absent header gives an empty string.
std::string Answer::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string{} : it->second;
}

// The socket is built on the context, so the order of these two matters. The buffer holds bytes
// read beyond one answer until the next receive() or receiveAll().
struct Connection::State {
  net::io_context context;
  tcp::socket socket{context};
  beast::flat_buffer buffer;
};

Connection::Connection(std::uint16_t port) : state_(std::make_unique<State>()) {
  state_->socket.connect({net::ip::make_address_v4("127.0.0.1"), port});
}

// Defined here because unique_ptr can delete State only where the type is complete.
Connection::~Connection() = default;

void Connection::send(std::string_view bytes) {
  net::write(state_->socket, net::buffer(bytes.data(), bytes.size()));
}

Answer Connection::receive() {
  bhttp::response_parser<bhttp::string_body> parser;
  // Beast's default limit would make the read fail on a large body.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  bhttp::read(state_->socket, state_->buffer, parser);
  const auto& message = parser.get();
  Answer answer;
  answer.status = static_cast<int>(message.result_int());
  for (const auto& field : message) {
    std::string name(field.name_string());
    // tolower is undefined for negative values, hence the cast to unsigned char first. Of a
    // repeated header the last value is kept.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    answer.headers[name] = std::string(field.value());
  }
  answer.body = message.body();
  // Derived from the answer's version and Connection header; the socket itself is not looked at.
  answer.closed = !message.keep_alive();
  return answer;
}

std::string Connection::receiveAll() {
  // Bytes that an earlier receive() read ahead come first, or they would be lost.
  std::string all(static_cast<const char*>(state_->buffer.data().data()), state_->buffer.size());
  state_->buffer.consume(state_->buffer.size());
  char chunk[64 * 1024];
  for (;;) {
    beast::error_code ec;
    std::size_t got = state_->socket.read_some(net::buffer(chunk), ec);
    // The server's close arrives as an error, and so does a reset; either one ends the reading.
    if (ec) break;
    all.append(chunk, got);
  }
  return all;
}

bool Connection::answersWithin(std::chrono::milliseconds limit) {
  // Bytes already buffered would not make the socket readable again.
  if (state_->buffer.size() > 0) return true;
  bool ready = false;
  // Waits for readability without taking any bytes, so a following receive() still sees the whole
  // answer. A close by the server also makes the socket readable.
  state_->socket.async_wait(tcp::socket::wait_read,
                            [&ready](const beast::error_code& ec) { ready = !ec; });
  state_->context.restart();
  state_->context.run_for(limit);
  // Not stopped means that time ran out with the wait still pending. Its handler refers to the
  // local `ready`, so it is cancelled and run to its end before returning; it then gets an error
  // and leaves `ready` false.
  if (!state_->context.stopped()) {
    state_->socket.cancel();
    state_->context.run();
  }
  state_->context.restart();
  return ready;
}

void Connection::close() {
  beast::error_code ignored;
  state_->socket.close(ignored);
}

std::string hostHeader(std::uint16_t port) {
  return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
}

std::string requestText(const OutgoingRequest& request, std::uint16_t port) {
  std::string text = request.method + " " + request.target + " HTTP/1.1\r\n";
  // Compared without regard to case, so a test that sends "host" does not get a second one.
  bool hasHost =
      std::any_of(request.headers.begin(), request.headers.end(),
                  [](const auto& header) { return beast::iequals(header.first, "Host"); });
  if (!hasHost) text += hostHeader(port);
  for (const auto& [name, value] : request.headers) text += name + ": " + value + "\r\n";
  // A POST without a body still states a length of 0.
  if (!request.body.empty() || request.method == "POST")
    text += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  text += "\r\n";
  text += request.body;
  return text;
}

Answer request(std::uint16_t port, const OutgoingRequest& request) {
  // The connection closes on return, so no state carries over between requests.
  Connection connection(port);
  connection.send(requestText(request, port));
  return connection.receive();
}

Answer get(std::uint16_t port, const std::string& target) {
  return request(port, {"GET", target, {}, {}});
}

OutgoingRequest uploadRequest(const std::vector<std::pair<std::string, std::string>>& fields,
                              const std::vector<FilePart>& files, const std::string& target) {
  // The text must not occur in any field or file, since the parts are joined unescaped.
  const std::string boundary = "----nalumir-test-boundary-7d3f";
  std::string body;
  for (const auto& [name, value] : fields)
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
            value + "\r\n";
  for (const auto& file : files)
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + file.field +
            "\"; filename=\"" + file.fileName +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + file.content + "\r\n";
  // The trailing "--" marks the end of the last part.
  body += "--" + boundary + "--\r\n";
  return {"POST", target, {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, body};
}

// Hands out the body in pieces as large as the caller's span: 10 bytes read through a span of 4
// give 4, 4, 2 and then 0, which marks the end.
Result<std::size_t> FakeRequest::readBody(std::span<char> into) {
  std::size_t count = std::min(into.size(), body.size() - bodyRead);
  std::copy_n(body.data() + bodyRead, count, into.data());
  bodyRead += count;
  return count;
}

Result<void> RecordedResponse::writeHead(int code, std::uint64_t contentLength) {
  status = code;
  length = contentLength;
  return {};
}

Result<void> RecordedResponse::write(std::string_view bytes) {
  // Runs before the piece is kept, so the hook sees the body as it stood and can, for instance,
  // request a stop between two pieces.
  if (beforeWrite) beforeWrite();
  body += bytes;
  return {};
}

ProcessOptions child(std::vector<std::string> args, std::string workDir) {
  return {TEST_CHILD, std::move(args), std::move(workDir)};
}

Process startChild(const ProcessOptions& options, std::stop_token stop) {
  Result<OutputPipe> pipe = OutputPipe::create();
  EXPECT_TRUE(pipe.ok()) << pipe.error();
  Result<Process> process = Process::start(options, std::move(*pipe), std::move(stop));
  EXPECT_TRUE(process.ok()) << process.error();
  return std::move(*process);
}

std::string readToEnd(Process& process) {
  std::string output;
  std::array<char, 4096> buffer;
  for (;;) {
    Result<std::size_t> count = process.read(buffer);
    EXPECT_TRUE(count.ok()) << count.error();
    // A count of 0 is the pipe's end. A read error fails the test but still returns what came
    // before it.
    if (!count.ok() || *count == 0) return output;
    output.append(buffer.data(), *count);
  }
}

// Arguments in cmdline are separated by NUL bytes, so a text that spans two arguments with a space
// never matches. The calling process is not left out.
std::vector<int> processesMentioning(const std::string& text) {
  std::vector<int> pids;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    auto name = entry.path().filename().string();
    // Only folders named by digits alone are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (readFile(entry.path() / "cmdline").find(text) != std::string::npos)
      pids.push_back(std::stoi(name));
  }
  return pids;
}

std::string describe(const Result<std::uint32_t>& exit) {
  return exit.ok() ? "exit " + std::to_string(exit.value()) : exit.error();
}

bool running(int pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The line reads "pid (name) state ...", and the name may itself hold spaces and parentheses, so
  // the last ')' is sought. In "42 (a) b) Z" it is at index 8 and the state at index 10, a zombie.
  // For a process that is gone the text is empty and the answer false.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::string statusOf(std::uint16_t port) {
  return get(port, "/status").body;
}

namespace {

// Width and height from a PNG's IHDR chunk, or nothing when it is no PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> pngSize(std::string_view bytes) {
  // 24 bytes cover the 8-byte signature, the chunk's length and type, and the two 4-byte sizes at
  // 16 and 20.
  if (bytes.size() < 24 || !bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8)) ||
      bytes.substr(12, 4) != "IHDR")
    return std::nullopt;
  // Big-endian: the bytes 0, 0, 2, 128 give 2 * 256 + 128 = 640. Without the unsigned cast, 128
  // could be sign-extended and spoil the higher bits.
  auto be32 = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
      value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  return std::pair{be32(16), be32(20)};
}

}  // namespace

::testing::AssertionResult isPngOfSize(const Answer& answer, std::uint32_t width,
                                       std::uint32_t height) {
  if (answer.status != 200)
    return ::testing::AssertionFailure() << "status " << answer.status << ": " << answer.body;
  if (answer.header("content-type") != "image/png")
    return ::testing::AssertionFailure() << "content type " << answer.header("content-type");
  auto size = pngSize(answer.body);
  if (!size) return ::testing::AssertionFailure() << "not a PNG";
  if (*size != std::pair{width, height})
    return ::testing::AssertionFailure()
           << size->first << " × " << size->second << ", not " << width << " × " << height;
  return ::testing::AssertionSuccess();
}

bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline: it catches a change during the final sleep, and with a limit
  // of zero the predicate is still tried once.
  return predicate();
}

}  // namespace support
