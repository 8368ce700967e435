#pragma once
// In-process stand-ins for what a handler is given: a request with a body
// and a stop signal, and a response that keeps what was written.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "http/http.h"

namespace support {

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

}  // namespace support
