/*
 * Pins down how a request's address is taken apart, with one table for cleaning paths and direct
 * checks for splitting queries and decoding percent escapes, including input that is malformed.
 */
#include <gtest/gtest.h>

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
  // A final "." or ".." leaves a trailing slash, so "/a/b/.." becomes "/a/", and ".." at the root
  // stays there.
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

// A failed decode is a result that tests false: "%4" ends too early and "%g1" has no hex digit.
TEST(PercentDecode, PlusIsABlankOnlyWhenAsked) {
  EXPECT_EQ(percentDecode("/a+b%41", false), "/a+bA");
  EXPECT_EQ(percentDecode("a+b", true), "a b");
  EXPECT_FALSE(percentDecode("/%4", false));
  EXPECT_FALSE(percentDecode("/%g1", false));
}

}  // namespace
