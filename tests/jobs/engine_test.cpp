// The engine's command line, from a job's form fields to its arguments: the
// tile and GPU rules, and the order of the arguments with and without
// test-time augmentation and a device.

#include <gtest/gtest.h>

#include "jobs/engine.h"
#include "jobs/upload.h"
#include "support/scratch.h"

namespace {

TEST(EngineCommand, TileAndGpuRules) {
  const std::pair<std::string_view, std::string_view> tiles[] = {
      {"0", "0"},   {"32", "32"}, {"64", "64"}, {"128", "128"}, {"256", "256"},
      {"512", "0"}, {" 64", "0"}, {"64 ", "0"}, {"", "0"},      {"032", "0"},
  };
  // The field is matched as text, not as a number: "032" and " 64" fall back to "0" although they
  // would parse to a listed size.
  for (auto [field, tile] : tiles) EXPECT_EQ(tileRule(field), tile) << '"' << field << '"';
  const std::pair<std::string_view, std::string_view> gpus[] = {
      {"auto", "auto"}, {"", "auto"},    {"64", "auto"}, {"-1", "auto"},
      {"x", "auto"},    {"1e2", "auto"}, {"3 ", "auto"}, {"99999999999999999999", "auto"},
      {"0", "0"},       {"63", "63"},    {"05", "05"},   {"+5", "+5"},
      {"-0", "-0"},     {"+", "auto"},   {"-", "auto"},
  };
  // An accepted index keeps its spelling, so "05" and "+5" come back unchanged. The value decides
  // the rest: 63 passes, 64 and -1 give "auto", as does a number too large to hold.
  for (auto [field, gpu] : gpus) EXPECT_EQ(gpuRule(field), gpu) << '"' << field << '"';
}

TEST(EngineCommand, ArgumentsInTheirOrder) {
  support::ScratchDir dir;
  // The blanks at 1, 3 and 5 stand for the input, output and models paths, which depend on the
  // machine and are checked by their endings instead.
  std::vector<std::string> head = {"-i", "",  "-o", "", "-m", "", "-n", "realesrgan-x4plus",
                                   "-s", "4", "-t"};
  struct Case {
    std::string tile;
    bool tta;
    std::string gpu;
    std::vector<std::string> tail;  // after "-t"
  };
  const Case cases[] = {
      {"0", false, "auto", {"0"}},
      {"256", true, "2", {"256", "-x", "-g", "2"}},
      {"32", false, "05", {"32", "-g", "05"}},
      {"0", true, "auto", {"0", "-x"}},
  };
  for (const Case& c : cases) {
    auto command = engineCommand({.input = dir.path() / "input.jpg",
                                  .output = dir.path() / "result.png",
                                  .tile = c.tile,
                                  .tta = c.tta,
                                  .gpu = c.gpu});
    ASSERT_TRUE(command) << command.error();
    EXPECT_EQ(command->program, utf8(enginePath()));
    EXPECT_EQ(command->workDir, utf8(engineDir()));
    const auto& args = command->args;
    // Stops here on a wrong count, since the indexes below would otherwise run past the end. With
    // tile 256, augmentation and GPU 2 there are 11 + 4 = 15 arguments.
    ASSERT_EQ(args.size(), head.size() + c.tail.size());
    for (std::size_t i : {0, 2, 4, 6, 7, 8, 9, 10}) EXPECT_EQ(args[i], head[i]) << i;
    EXPECT_TRUE(args[1].ends_with("input.jpg")) << args[1];
    EXPECT_TRUE(args[3].ends_with("result.png")) << args[3];
    EXPECT_TRUE(args[5].ends_with("models")) << args[5];
    // 11 is the length of `head`, so this compares everything after "-t": the tile, then "-x",
    // then "-g" with its index. "auto" passes no "-g" at all.
    EXPECT_EQ(std::vector<std::string>(args.begin() + 11, args.end()), c.tail);
  }
}

}  // namespace
