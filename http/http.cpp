/*
 * Gives the HTTP layer's failures their error codes and texts, and sends answers whose whole body
 * is at hand.
 */
#include "http/http.h"

namespace http {

namespace {
constexpr std::string_view bodyTooLargeText = "http: request body too large";

class FailureCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "http"; }
  std::string message(int value) const override {
    switch (static_cast<Failure>(value)) {
      case Failure::bodyTooLarge:
        return std::string(bodyTooLargeText);
      case Failure::bodyCut:
        return "http: the request body was cut off";
      case Failure::malformedForm:
        return "http: malformed form";
    }
    // Reached for a number outside the enum, which an error_code can hold.
    return "http failure";
  }
};
}  // namespace

std::error_code make_error_code(Failure failure) {
  // Error categories compare by address, so every code must share this one object.
  static const FailureCategory category;
  return {static_cast<int>(failure), category};
}

Error bodyTooLarge() {
  return {std::string(bodyTooLargeText), Failure::bodyTooLarge};
}

void send(Response& res, int status, std::string_view body) {
  // The body is written only if the head went out.
  if (res.writeHead(status, body.size())) (void)res.write(body);
}

void sendError(Response& res, int status, std::string_view message) {
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  std::string body;
  body.reserve(message.size() + 1);
  // The line feed counts towards the stated length: "no" is sent as 3 bytes.
  body.append(message).push_back('\n');
  send(res, status, body);
}

}  // namespace http
