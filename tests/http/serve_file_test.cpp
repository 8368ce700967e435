// Serving a file: the answers for a file that cannot be opened, told apart by
// the system's error code; the date and range headers it reads and writes.

#include "http/serve_file_test.h"

#include <gtest/gtest.h>

#include "http/serve_file.h"
#include "support/handler_fakes.h"
#include "support/scratch.h"

namespace {

// "plain" is a regular file, so "plain/x.png" asks for something below a file, and that must
// answer 404 just as a missing name does. The platform's own cases join the same table and go
// through the same loop.
TEST(ServeFile, FileThatCannotBeOpened) {
  support::ScratchDir dir;
  support::writeFile(dir.path() / "plain", "x");
  std::vector<OpenFailure> cases = {
      {"missing", dir.path() / "missing.png", 404, "404 page not found\n"},
      {"below a file", dir.path() / "plain" / "x.png", 404, "404 page not found\n"},
  };
  // Kept until the cases have run: what holds this platform's failures.
  auto held = platformOpenFailures(dir.path(), cases);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::FakeRequest req;
    support::RecordedResponse res;
    // On POSIX the body runs on a thread of its own, which is joined before asPlainUser returns,
    // so capturing by reference is sound and `res` is complete when it is checked.
    asPlainUser([&] { http::serveFile(req, res, c.path); });
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.headers["Content-Type"], "text/plain; charset=utf-8");
  }
}

TEST(HttpDate, Table) {
  EXPECT_EQ(http::httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http::httpDate(784887151), "Tue, 15 Nov 1994 08:12:31 GMT");
  // 2000 is a century year that has a leap day, because 400 divides it.
  EXPECT_EQ(http::httpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

// Each header is read against a file of 100 bytes, offsets 0 to 99. An end past the file is cut,
// so "95-200" gives 5 bytes, and a suffix longer than the file starts at 0.
TEST(ParseRange, Table) {
  struct Case {
    std::string header;
    http::RangeKind kind;
    std::uint64_t first;
    std::uint64_t length;
  };
  using K = http::RangeKind;
  const Case cases[] = {
      {"bytes=0-9", K::partial, 0, 10},     {"bytes=90-", K::partial, 90, 10},
      {"bytes=-10", K::partial, 90, 10},    {"bytes=-500", K::partial, 0, 100},
      {"bytes=95-200", K::partial, 95, 5},  {"bytes=100-", K::unsatisfiable, 0, 0},
      {"bytes=-0", K::unsatisfiable, 0, 0}, {"bytes=5-1", K::whole, 0, 0},
      {"bytes=0-1,3-4", K::whole, 0, 0},    {"items=0-1", K::whole, 0, 0},
      {"bytes=x-1", K::whole, 0, 0},        {"bytes= 1 - 2 ", K::partial, 1, 2},
  };
  for (const auto& c : cases) {
    http::ByteRange range;
    EXPECT_EQ(http::parseRange(c.header, 100, range), c.kind) << c.header;
    // For the other kinds the zeros in the table are fillers, and the range is not looked at.
    if (c.kind == K::partial) {
      EXPECT_EQ(range.first, c.first) << c.header;
      EXPECT_EQ(range.length, c.length) << c.header;
    }
  }
}

// A file served as pieces, some of them bytes of their own: a range is taken
// across them, and only a GET is answered in part.
TEST(ServeFile, RangesAcrossPiecesOnAGetOnly) {
  struct Ranged : support::FakeRequest {
    std::optional<std::string> range;
    std::optional<std::string> header(std::string_view name) const override {
      return name == "Range" ? range : std::nullopt;
    }
  };
  support::ScratchDir dir;
  support::writeFile(dir.path() / "file", "0123456789");
  // "01", "abc", "23456789": the file with three bytes put in after two.
  const http::Piece pieces[] = {{0, 2, {}}, {0, 3, "abc"}, {2, 8, {}}};
  const std::string whole = "01abc23456789";
  struct Case {
    std::string method;
    std::optional<std::string> range;
    int status;
    std::string body;
    std::string contentRange;
  };
  const Case cases[] = {
      {"GET", std::nullopt, 200, whole, ""},
      {"GET", "bytes=1-5", 206, "1abc2", "bytes 1-5/13"},
      {"GET", "bytes=3-3", 206, "b", "bytes 3-3/13"},
      {"GET", "bytes=-9", 206, "c23456789", "bytes 4-12/13"},
      {"GET", "bytes=0-1,4-5", 200, whole, ""},
      {"GET", "bytes=13-", 416, "invalid range: failed to overlap\n", "bytes */13"},
      {"POST", "bytes=1-5", 200, whole, ""},
      {"POST", "bytes=13-", 200, whole, ""},
      {"PUT", "bytes=0-0", 200, whole, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.range.value_or("whole"));
    Ranged req;
    req.method = c.method;
    req.range = c.range;
    support::RecordedResponse res;
    http::serveFile(req, res, dir.path() / "file", pieces);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.length, c.body.size());
    EXPECT_EQ(res.headers["Content-Range"], c.contentRange);
    EXPECT_EQ(res.headers["Accept-Ranges"], "bytes");
  }
}

}  // namespace
