#pragma once
// The thin request and response types that every handler sees. The HTTP
// library stays behind them, so handlers and their tests never include it.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/result.h"

namespace http {

// Failures the HTTP layer itself decides, told apart by their code.
enum class Failure {
  bodyTooLarge = 1,   // the request body passed the handler's limit
  bodyCut = 2,        // the client's connection failed while its body was read
  malformedForm = 3,  // the form breaks the rules of its format
};
std::error_code make_error_code(Failure failure);
// The error a body reader returns past its limit, with the text clients see.
Error bodyTooLarge();

class Request {
 public:
  virtual ~Request() = default;

  std::string method;  // as sent, case kept
  std::string target;  // path and query as sent
  std::string path;    // target before '?'
  std::string query;   // target after '?', without it

  // First value of a header field, matched case-insensitively.
  virtual std::optional<std::string> header(std::string_view name) const = 0;
  // How many times the field was sent.
  virtual std::size_t headerCount(std::string_view name) const = 0;

  // Reads the next bytes of the body into `into`; 0 means the body has ended.
  virtual Result<std::size_t> readBody(std::span<char> into) = 0;

  // Raised when the client goes away while the handler runs (noticed once
  // the body has been read in full) and when the handler returns. Asking
  // for it is what starts the watch on the client, so only handlers that
  // can be cancelled ask.
  virtual std::stop_token stopToken() = 0;
};

class Response {
 public:
  virtual ~Response() = default;

  virtual void setHeader(std::string_view name, std::string_view value) = 0;
  // Starts the answer. Every answer states its length up front.
  virtual Result<void> writeHead(int status, std::uint64_t contentLength) = 0;
  virtual Result<void> write(std::string_view bytes) = 0;
  // Closes the connection once this answer has been written.
  virtual void closeAfterAnswer() = 0;
};

using Handler = std::function<void(Request&, Response&)>;

// Status and body in one piece; write failures (client gone) are ignored.
void send(Response& res, int status, std::string_view body);

// The system's plain-text error answer: the message and one line feed.
void sendError(Response& res, int status, std::string_view message);

}  // namespace http

template <>
struct std::is_error_code_enum<http::Failure> : std::true_type {};
