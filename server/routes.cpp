#include "server/routes.h"

#include <array>
#include <optional>
#include <string>

#include "http/url.h"
#include "jobs/probe.h"
#include "jobs/upload.h"
#include "server/resources.h"
#include "status/board.h"

namespace {

struct Route {
  std::string_view path;
  http::Handler handler;
};

// clang-format off
const std::array<Route, 6> routes{{
    {"/",         serveLab},
    {"/about",    serveAbout},
    {"/up",       up},
    {"/status",   snapshot},
    {"/devices",  devices},
    {"/icon.png", serveIcon},
}};
// clang-format on

void serveStatic(http::Response& res, std::string_view contentType, std::string_view body) {
  res.setHeader("Content-Type", contentType);
  http::send(res, 200, body);
}

}  // namespace

void serveLab(http::Request&, http::Response& res) {
  serveStatic(res, "text/html; charset=utf-8", resources::labPage);
}

void serveAbout(http::Request&, http::Response& res) {
  serveStatic(res, "text/html; charset=utf-8", resources::productPage);
}

void serveIcon(http::Request&, http::Response& res) {
  serveStatic(res, "image/png", resources::appIcon);
}

void route(http::Request& req, http::Response& res) {
  auto path = percentDecode(req.path, false);
  if (!path || !path->starts_with('/')) {
    // Only an origin-form target names a resource here.
    http::sendError(res, 400, "400 Bad Request");
    return;
  }
  std::string clean = cleanPath(*path);
  if (clean != *path) {
    std::string location = encodePath(clean);
    if (!req.query.empty()) location += "?" + req.query;
    res.setHeader("Location", location);
    http::send(res, 301, {});
    return;
  }
  for (const auto& entry : routes) {
    if (entry.path == clean) {
      entry.handler(req, res);
      return;
    }
  }
  serveLab(req, res);
}
