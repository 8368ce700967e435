// Who may drive the tool: requests addressed to another host, and requests
// that a browser marks as sent by another site or origin, against the
// executable with the fake engine, which notes every run.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "jobs/upload.h"
#include "server/resources.h"
#include "support/app.h"
#include "support/http_client.h"
#include "support/pictures.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;

struct GuardCase {
  std::string method;
  std::string path;
  std::string host;  // "" sends no Host at all; "{}" stands for the port
  std::string origin;
  std::string fetchSite;
  int status;
  bool engineRuns;
};

std::string withPort(std::string text, std::uint16_t port) {
  auto at = text.find("{}");
  if (at != std::string::npos) text.replace(at, 2, std::to_string(port));
  return text;
}

TEST(Guard, RefusesOtherHostsAndOtherSitesAndServesItsOwnPage) {
  support::AppFolder folder;
  folder.setEngineScript("args ran\nresult\n");
  support::RunningApp app(folder);
  const fs::path ran = folder.engineDir() / "ran";
  const std::string photo = support::makeJpeg(8, 8);

  // clang-format off
  const GuardCase refused[] = {
      // A rebound DNS name, or another port, reading the board.
      {"GET",  "/status",   "evil.example:{}",   "",                         "",            421, false},
      {"GET",  "/status",   "evil.example",      "",                         "",            421, false},
      {"GET",  "/status",   "127.0.0.1:1",       "",                         "",            421, false},
      {"GET",  "/status",   "127.0.0.1.evil:{}", "",                         "",            421, false},
      {"GET",  "/",         "evil.example:{}",   "",                         "",            421, false},
      {"GET",  "/status",   "",                  "",                         "",            421, false},
      // Another site's no-cors form post and image probe.
      {"POST", "/up",       "127.0.0.1:{}",      "https://evil.example",     "cross-site",  403, false},
      {"POST", "/up",       "127.0.0.1:{}",      "",                         "cross-site",  403, false},
      {"POST", "/up",       "127.0.0.1:{}",      "null",                     "",            403, false},
      {"GET",  "/devices",  "127.0.0.1:{}",      "",                         "cross-site",  403, false},
      {"GET",  "/%64evices","127.0.0.1:{}",      "",                         "cross-site",  403, false},
      // Another server on this machine is the same site, not the same origin.
      {"GET",  "/devices",  "127.0.0.1:{}",      "",                         "same-site",   403, false},
      {"GET",  "/status",   "127.0.0.1:{}",      "http://127.0.0.1:1",       "",            403, false},
      {"GET",  "/status",   "localhost:{}",      "http://127.0.0.1:{}",      "same-site",   403, false},
  };
  const GuardCase served[] = {
      // The page's own fetches, a typed URL, and clients that are no browser.
      {"GET",  "/status",   "127.0.0.1:{}",      "",                         "same-origin", 200, false},
      {"POST", "/up",       "127.0.0.1:{}",      "http://127.0.0.1:{}",      "same-origin", 200, true},
      {"GET",  "/devices",  "127.0.0.1:{}",      "",                         "same-origin", 200, true},
      {"GET",  "/devices",  "127.0.0.1:{}",      "",                         "none",        200, true},
      {"POST", "/up",       "localhost:{}",      "http://localhost:{}",      "same-origin", 200, true},
      {"POST", "/up",       "LocalHost:{}",      "",                         "",            200, true},
      {"GET",  "/devices",  "127.0.0.1:{}",      "",                         "",            200, true},
      // Pages and the icon stay reachable from anywhere on this host.
      {"GET",  "/",         "127.0.0.1:{}",      "",                         "cross-site",  200, false},
      {"GET",  "/about",    "localhost:{}",      "https://evil.example",     "cross-site",  200, false},
      {"GET",  "/icon.png", "127.0.0.1:{}",      "",                         "cross-site",  200, false},
  };
  // clang-format on

  auto check = [&](const GuardCase& c) {
    SCOPED_TRACE(c.method + " " + c.path + " Host=" + c.host + " Origin=" + c.origin +
                 " Sec-Fetch-Site=" + c.fetchSite);
    fs::remove(ran);
    ASSERT_TRUE(support::waitForIdleBoard(app.port()));
    support::OutgoingRequest outgoing;
    if (c.method == "POST")
      outgoing = support::uploadRequest({{"mode", "upscale"}}, {{"photo", "x.jpg", photo}});
    outgoing.method = c.method;
    outgoing.target = c.path;
    if (!c.host.empty()) outgoing.headers.emplace_back("Host", withPort(c.host, app.port()));
    if (!c.origin.empty()) outgoing.headers.emplace_back("Origin", withPort(c.origin, app.port()));
    if (!c.fetchSite.empty()) outgoing.headers.emplace_back("Sec-Fetch-Site", c.fetchSite);
    std::string text = support::requestText(outgoing, app.port());
    // Without a Host header the request is written as HTTP/1.0.
    if (c.host.empty()) {
      text.replace(text.find("HTTP/1.1"), 8, "HTTP/1.0");
      text.erase(text.find("Host:"), support::hostHeader(app.port()).size());
    }
    support::Connection client(app.port());
    client.send(text);
    auto answer = client.receive();
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.header("x-content-type-options"), "nosniff");
    if (c.status != 200) {
      EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(fs::exists(ran), c.engineRuns);
  };

  for (const auto& c : refused) check(c);
  // Nothing refused touched the board or left a folder behind.
  auto board = support::get(app.port(), "/status");
  EXPECT_EQ(board.body, support::idleStatusJson);
  EXPECT_TRUE(support::entriesWithPrefix(app.tempDir(), jobFolderPrefix).empty());
  for (const auto& c : served) check(c);
}

// A header that decides who is calling counts only when it is said once:
// with two, one reader could take the first and another the last.
TEST(Guard, RepeatedHostOriginOrFetchSiteIsRefused) {
  support::AppFolder folder;
  folder.setEngineScript("args ran\nresult\n");
  support::RunningApp app(folder);
  const fs::path ran = folder.engineDir() / "ran";
  const std::string own = "127.0.0.1:" + std::to_string(app.port());
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const Case cases[] = {
      {"/status", {{"Host", own}, {"Host", "evil.example"}}},
      {"/status", {{"Host", "evil.example"}, {"Host", own}}},
      {"/", {{"Host", own}, {"Host", own}}},
      {"/up", {{"Host", own}, {"Origin", "http://" + own}, {"Origin", "https://evil.example"}}},
      {"/up", {{"Host", own}, {"Sec-Fetch-Site", "same-origin"}, {"sec-fetch-site", "cross-site"}}},
      {"/devices", {{"Host", own}, {"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Site", "none"}}},
  };
  const std::string photo = support::makeJpeg(8, 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + ::testing::PrintToString(c.headers));
    support::OutgoingRequest outgoing;
    if (c.path == "/up")
      outgoing = support::uploadRequest({{"mode", "upscale"}}, {{"photo", "x.jpg", photo}});
    outgoing.target = c.path;
    outgoing.headers.insert(outgoing.headers.end(), c.headers.begin(), c.headers.end());
    support::Connection client(app.port());
    client.send(support::requestText(outgoing, app.port()));
    auto answer = client.receive();
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(fs::exists(ran));
  }
  EXPECT_EQ(support::statusOf(app.port()), support::idleStatusJson);
}

TEST(Guard, PagesRefuseFramingAndSendNoReferrer) {
  support::AppFolder folder;
  support::RunningApp app(folder);
  for (std::string path : {"/", "/about"}) {
    auto answer = support::get(app.port(), path);
    EXPECT_EQ(answer.header("referrer-policy"), "no-referrer") << path;
    EXPECT_NE(answer.header("content-security-policy").find("frame-ancestors 'self'"),
              std::string::npos)
        << path;
  }
  auto icon = support::get(app.port(), "/icon.png");
  EXPECT_EQ(icon.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(icon.body, resources::appIcon);
}

}  // namespace
