#include "server/http.h"

namespace http {

void send(Response& res, int status, std::string_view body) {
  if (res.writeHead(status, body.size())) (void)res.write(body);
}

void sendError(Response& res, int status, std::string_view message) {
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message).push_back('\n');
  send(res, status, body);
}

}  // namespace http
