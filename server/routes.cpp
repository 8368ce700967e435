#include "server/routes.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>

#include "http/url.h"
#include "jobs/probe.h"
#include "jobs/upload.h"
#include "server/resources.h"
#include "status/board.h"

namespace {

// Who may call a route: anyone who can reach the port (the pages and the
// icon, which a typed URL and the launched browser open), or only the
// tool's own page (what runs the engine or shows the board).
enum class Callers { any, ownPage };

struct Route {
  std::string_view path;
  http::Handler handler;
  Callers callers;
};

// clang-format off
const std::array<Route, 6> routes{{
    {"/",         serveLab,   Callers::any},
    {"/about",    serveAbout, Callers::any},
    {"/up",       up,         Callers::ownPage},
    {"/status",   snapshot,   Callers::ownPage},
    {"/devices",  devices,    Callers::ownPage},
    {"/icon.png", serveIcon,  Callers::any},
}};
// clang-format on

void serveStatic(http::Response& res, std::string_view contentType, std::string_view body) {
  res.setHeader("Content-Type", contentType);
  http::send(res, 200, body);
}

// A page keeps its address to itself (the product page fetches from a CDN)
// and is shown in no other site's frame.
void servePage(http::Response& res, std::string_view page) {
  res.setHeader("Referrer-Policy", "no-referrer");
  res.setHeader("Content-Security-Policy",
                "frame-ancestors 'self'; base-uri 'none'; object-src 'none'");
  serveStatic(res, "text/html; charset=utf-8", page);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The Host a browser sends for this listener. Any other name that resolves
// here (a rebound DNS name) gets nothing: its page would be reading ours.
bool addressedToUs(const std::optional<std::string>& host, std::uint16_t port) {
  if (!host) return false;
  std::string suffix = ":" + std::to_string(port);
  if (!host->ends_with(suffix)) return false;
  std::string_view name = std::string_view(*host).substr(0, host->size() - suffix.size());
  return name == "127.0.0.1" || equalsIgnoringCase(name, "localhost");
}

// A request that a browser marks as coming from another site (or from a
// page of another origin) did not come from our page. Clients that send
// neither header, as scripts do, are not browsers acting for a web page.
bool fromOwnPage(const http::Request& req, std::string_view host) {
  if (auto site = req.header("Sec-Fetch-Site"); site && *site != "same-origin" && *site != "none")
    return false;
  if (auto origin = req.header("Origin"); origin && *origin != "http://" + std::string(host))
    return false;
  return true;
}

}  // namespace

void serveLab(http::Request&, http::Response& res) {
  servePage(res, resources::labPage);
}

void serveAbout(http::Request&, http::Response& res) {
  servePage(res, resources::productPage);
}

void serveIcon(http::Request&, http::Response& res) {
  serveStatic(res, "image/png", resources::appIcon);
}

void snapshot(http::Request&, http::Response& res) {
  res.setHeader("Content-Type", "application/json");
  res.setHeader("Cache-Control", "no-store");
  // Encoded under the lock, written without it: a client that stops
  // reading must not hold up the job's next update.
  const std::string body = board().statusJson();
  http::send(res, 200, body);
}

void route(std::uint16_t port, http::Request& req, http::Response& res) {
  res.setHeader("X-Content-Type-Options", "nosniff");
  // The guard reads each of these once; sent twice, a proxy or browser
  // could have judged the request by the other copy.
  for (std::string_view name : {"Host", "Origin", "Sec-Fetch-Site"}) {
    if (req.headerCount(name) > 1) {
      http::sendError(res, 400, "Bad request: more than one " + std::string(name) + " header");
      return;
    }
  }
  auto host = req.header("Host");
  if (!addressedToUs(host, port)) {
    http::sendError(res, 421,
                    "Misdirected request: this server answers as 127.0.0.1:" +
                        std::to_string(port) + " and localhost:" + std::to_string(port) + " only");
    return;
  }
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
    if (entry.path != clean) continue;
    if (entry.callers == Callers::ownPage && !fromOwnPage(req, *host)) {
      http::sendError(res, 403, "Cross-site request refused");
      return;
    }
    entry.handler(req, res);
    return;
  }
  serveLab(req, res);
}
