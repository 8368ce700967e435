#pragma once
// A small HTTP client for talking to the running executable.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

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

// Waits until the board shows no job, as it does just after a job's answer
// has been written; false when it never does.
bool waitForIdleBoard(std::uint16_t port);
// How the board ends after a job that succeeded.
std::string finishedJobTail();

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

// The head of a multipart upload to /up framed by `framing` ("Content-Length:
// N" or "Transfer-Encoding: chunked"), without its body.
std::string uploadHead(std::uint16_t port, const std::string& framing);
// What opens the photo's part in the body of such an upload (boundary "b").
inline const std::string photoPartHead =
    "--b\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"x.jpg\"\r\n\r\n";
// An upload that stops early, as a stalled browser's does: a head declaring
// 50 MB, then the photo part's opening and `photoBytes` bytes of the photo.
std::string halfSentUpload(std::uint16_t port, std::size_t photoBytes);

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

}  // namespace support
