#include "support/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <limits>

#include "status/board.h"
#include "support/pictures.h"
#include "support/scratch.h"

namespace support {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

std::string Answer::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string{} : it->second;
}

struct Connection::State {
  net::io_context context;
  tcp::socket socket{context};
  beast::flat_buffer buffer;
};

Connection::Connection(std::uint16_t port) : state_(std::make_unique<State>()) {
  state_->socket.connect({net::ip::make_address_v4("127.0.0.1"), port});
}

Connection::~Connection() = default;

void Connection::send(std::string_view bytes) {
  net::write(state_->socket, net::buffer(bytes.data(), bytes.size()));
}

Answer Connection::receive() {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  bhttp::read(state_->socket, state_->buffer, parser);
  const auto& message = parser.get();
  Answer answer;
  answer.status = static_cast<int>(message.result_int());
  for (const auto& field : message) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    answer.headers[name] = std::string(field.value());
  }
  answer.body = message.body();
  answer.closed = !message.keep_alive();
  return answer;
}

std::string Connection::receiveAll() {
  std::string all(static_cast<const char*>(state_->buffer.data().data()), state_->buffer.size());
  state_->buffer.consume(state_->buffer.size());
  char chunk[64 * 1024];
  for (;;) {
    beast::error_code ec;
    std::size_t got = state_->socket.read_some(net::buffer(chunk), ec);
    if (ec) break;
    all.append(chunk, got);
  }
  return all;
}

bool Connection::answersWithin(std::chrono::milliseconds limit) {
  if (state_->buffer.size() > 0) return true;
  bool ready = false;
  state_->socket.async_wait(tcp::socket::wait_read,
                            [&ready](const beast::error_code& ec) { ready = !ec; });
  state_->context.restart();
  state_->context.run_for(limit);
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
  bool hasHost =
      std::any_of(request.headers.begin(), request.headers.end(),
                  [](const auto& header) { return beast::iequals(header.first, "Host"); });
  if (!hasHost) text += hostHeader(port);
  for (const auto& [name, value] : request.headers) text += name + ": " + value + "\r\n";
  if (!request.body.empty() || request.method == "POST")
    text += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  text += "\r\n";
  text += request.body;
  return text;
}

Answer request(std::uint16_t port, const OutgoingRequest& request) {
  Connection connection(port);
  connection.send(requestText(request, port));
  return connection.receive();
}

Answer get(std::uint16_t port, const std::string& target) {
  return request(port, {"GET", target, {}, {}});
}

OutgoingRequest uploadRequest(const std::vector<std::pair<std::string, std::string>>& fields,
                              const std::vector<FilePart>& files, const std::string& target) {
  const std::string boundary = "----nalumir-test-boundary-7d3f";
  std::string body;
  for (const auto& [name, value] : fields)
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
            value + "\r\n";
  for (const auto& file : files)
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + file.field +
            "\"; filename=\"" + file.fileName +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + file.content + "\r\n";
  body += "--" + boundary + "--\r\n";
  return {"POST", target, {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, body};
}

bool waitForIdleBoard(std::uint16_t port) {
  return eventually([&] { return statusOf(port).starts_with("{\"busy\":false"); });
}

std::string finishedJobTail() {
  return "\"progress\":100,\"stage\":\"" + std::string(stageDone) + "\",\"status\":\"" +
         std::string(stageDone) + "\"";
}

std::string uploadHead(std::uint16_t port, const std::string& framing) {
  return "POST /up HTTP/1.1\r\n" + hostHeader(port) +
         "Content-Type: multipart/form-data; boundary=b\r\n" + framing + "\r\n\r\n";
}

std::string halfSentUpload(std::uint16_t port, std::size_t photoBytes) {
  return uploadHead(port, "Content-Length: 50000000") + photoPartHead +
         std::string(photoBytes, 'p');
}

std::string statusOf(std::uint16_t port) {
  return get(port, "/status").body;
}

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

}  // namespace support
