// The executable from an app folder, over real sockets: start-up, the browser
// launch, the route table and the idle status board.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "server/resources.h"
#include "support/app.h"
#include "support/http_client.h"
#include "support/scratch.h"

using namespace std::chrono_literals;

namespace {

// Each test talks over a real socket to the running program that the suite holds in `app`, and
// compares status, headers and body with exact values. The route table and the redirects are
// data-driven: a row gives the request and what must come back. Two tests expect the board's idle
// text, so no request here may start a job.
class AppTest : public support::AppSuite {
 protected:
};

// The delay is checked only from below, so a slow machine cannot fail it.
TEST_F(AppTest, OpensTheBrowserAtItsLoopbackUrlAfter300ms) {
  EXPECT_EQ(app->url(), support::urlAsOpened("http://127.0.0.1:" + std::to_string(app->port())));
  EXPECT_GE(app->openerDelay(), 300ms);
  EXPECT_EQ(support::get(app->port(), "/").status, 200);
}

// The query plays no part in choosing the route: /status?x=1 still reaches the board.
TEST_F(AppTest, IdleStatusIsExact) {
  auto answer = support::get(app->port(), "/status?x=1");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, support::idleStatusJson);
  EXPECT_EQ(answer.header("content-type"), "application/json");
  EXPECT_EQ(answer.header("cache-control"), "no-store");
}

struct RouteCase {
  std::string method;
  std::string target;
  std::string_view expected;  // the resource, or empty for the board's JSON
  std::string contentType;
};

TEST_F(AppTest, RouteTable) {
  const std::string html = "text/html; charset=utf-8";
  // Paths match whole and by case, and the method does not matter: DELETE /about gets the same
  // page as GET, while /about/ and /ICON.PNG fall through to the lab page.
  const RouteCase cases[] = {
      {"GET", "/", resources::labPage, html},
      {"GET", "/about", resources::productPage, html},
      {"DELETE", "/about", resources::productPage, html},
      {"GET", "/icon.png", resources::appIcon, "image/png"},
      {"POST", "/icon.png", resources::appIcon, "image/png"},
      {"GET", "/about/", resources::labPage, html},
      {"GET", "/ICON.PNG", resources::labPage, html},
      {"GET", "/favicon.ico", resources::labPage, html},
      {"GET", "/index.html", resources::labPage, html},
      {"GET", "/status/x", resources::labPage, html},
      {"POST", "/anything", resources::labPage, html},
      {"GET", "/?q=1", resources::labPage, html},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto answer =
        support::request(app->port(), {c.method, c.target, {}, c.method == "POST" ? "body" : ""});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-type"), c.contentType);
    // Compared inside EXPECT_TRUE so that a mismatch prints a byte count, not a whole page or
    // image.
    EXPECT_TRUE(answer.body == c.expected) << answer.body.size() << " bytes";
    // The static answers carry no caching or validation header of their own.
    EXPECT_EQ(answer.header("cache-control"), "");
    EXPECT_EQ(answer.header("last-modified"), "");
  }
}

TEST_F(AppTest, UncleanPathsRedirectToTheirCleanForm) {
  // In /up/../status the ".." takes "up" away, and at the root it has nothing to remove. A
  // trailing slash and the query survive the cleaning.
  const std::pair<std::string, std::string> cases[] = {
      {"//about", "/about"},
      {"/up/../status", "/status"},
      {"/./icon.png", "/icon.png"},
      {"/a//b/?x=1&y=2", "/a/b/?x=1&y=2"},
      {"/..", "/"},
      {"/about/.", "/about/"},
  };
  for (const auto& [target, location] : cases) {
    SCOPED_TRACE(target);
    auto answer = support::get(app->port(), target);
    EXPECT_EQ(answer.status, 301);
    EXPECT_EQ(answer.header("location"), location);
  }
}

TEST_F(AppTest, HeadOfAPageHasItsLengthAndNoBody) {
  support::Connection client(app->port());
  // Asking for the connection to close gives receiveAll an end to read to, so a body sent by
  // mistake would be seen too.
  client.send("HEAD /about HTTP/1.1\r\n" + support::hostHeader(app->port()) +
              "Connection: close\r\n\r\n");
  std::string all = client.receiveAll();
  EXPECT_NE(all.find("Content-Length: " + std::to_string(resources::productPage.size()) + "\r\n"),
            std::string::npos);
  // The blank line ends the headers, so the text must stop there.
  EXPECT_TRUE(all.ends_with("\r\n\r\n"));
}

TEST_F(AppTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  support::Connection client(app->port());
  for (int i = 0; i < 3; ++i) {
    client.send("GET /status HTTP/1.1\r\n" + support::hostHeader(app->port()) + "\r\n");
    auto answer = client.receive();
    EXPECT_EQ(answer.body, support::idleStatusJson);
    // Checked after the last answer as well, so the server must leave the connection open each
    // time.
    EXPECT_FALSE(answer.closed);
  }
}

}  // namespace
