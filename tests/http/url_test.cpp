#include <gtest/gtest.h>

#include "http/serve_file.h"
#include "http/url.h"

namespace {

TEST(CleanPath, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},
      {"", "/"},
      {"/about", "/about"},
      {"/about/", "/about/"},
      {"//about", "/about"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/up/../status", "/status"},
      {"/..", "/"},
      {"/../..//x", "/x"},
      {"/a/b/..", "/a/"},
      {"/a/.", "/a/"},
      {"/a/b/../../..", "/"},
      {"/.hidden/..x", "/.hidden/..x"},
      {"/%2e%2e", "/%2e%2e"},  // decoding comes before cleaning, not inside it
  };
  for (const auto& [path, clean] : cases) EXPECT_EQ(cleanPath(path), clean) << path;
}

TEST(ParseQuery, FirstValueWinsAndEscapesAreDecoded) {
  auto query = parseQuery("gpu=3&gpu=4&mode=upscale%2Dtta&tile=+64&empty=&flag&bad=%zz&&x%20y=1");
  EXPECT_EQ(query.at("gpu"), "3");
  EXPECT_EQ(query.at("mode"), "upscale-tta");
  EXPECT_EQ(query.at("tile"), " 64");
  EXPECT_EQ(query.at("empty"), "");
  EXPECT_EQ(query.at("flag"), "");
  EXPECT_EQ(query.at("x y"), "1");
  EXPECT_FALSE(query.contains("bad"));
}

TEST(PercentDecode, PlusIsABlankOnlyWhenAsked) {
  EXPECT_EQ(percentDecode("/a+b%41", false), "/a+bA");
  EXPECT_EQ(percentDecode("a+b", true), "a b");
  EXPECT_FALSE(percentDecode("/%4", false));
  EXPECT_FALSE(percentDecode("/%g1", false));
}

TEST(HttpDate, Table) {
  EXPECT_EQ(http::httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http::httpDate(784887151), "Tue, 15 Nov 1994 08:12:31 GMT");
  EXPECT_EQ(http::httpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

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
    if (c.kind == K::partial) {
      EXPECT_EQ(range.first, c.first) << c.header;
      EXPECT_EQ(range.length, c.length) << c.header;
    }
  }
}

}  // namespace
