// The engine's command line as our engine reads it.

#include <gtest/gtest.h>

#include "cpu_engine/program/arguments.h"

namespace {

Result<Arguments> parse(std::vector<std::string> items) {
  return parseArguments(items);
}

TEST(Arguments, ReadsTheCommandLineThatTheToolPasses) {
  auto arguments = parse({"-i", "in.jpg", "-o", "out.png", "-m", "engine/models", "-n",
                          "realesrgan-x4plus", "-s", "4", "-t", "128", "-x", "-g", "1"});
  ASSERT_TRUE(arguments) << arguments.error();
  EXPECT_EQ(arguments->input, "in.jpg");
  EXPECT_EQ(arguments->output, "out.png");
  EXPECT_EQ(arguments->models, std::filesystem::path("engine/models"));
  EXPECT_EQ(arguments->model, "realesrgan-x4plus");
  EXPECT_EQ(arguments->scale, 4);
  EXPECT_EQ(arguments->tile, 128);
  EXPECT_TRUE(arguments->tta);
  EXPECT_EQ(arguments->gpu, "1");
}

TEST(Arguments, KeepsUtf8Paths) {
  auto arguments = parse({"-i", "фото.png", "-o", "результат.png"});
  ASSERT_TRUE(arguments) << arguments.error();
  EXPECT_TRUE(arguments->input.u8string() == u8"фото.png");
}

TEST(Arguments, RefusesWhatTheEngineWouldNotTake) {
  struct Case {
    std::vector<std::string> items;
    std::string error;
  };
  const std::vector<std::string> paths = {"-i", "a.png", "-o", "b.png"};
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), paths.begin(), paths.end());
    return more;
  };
  for (const Case& c : std::vector<Case>{
           {{"-o", "b.png"}, "-i and -o are needed"},
           {{"-i", "a.png"}, "-i and -o are needed"},
           {with({"-t"}), "no value after -t"},
           {with({"-t", "8"}), "-t needs"},
           {with({"-t", "2048"}), "-t needs"},
           {with({"-t", "12x"}), "-t needs"},
           {with({"-s", "0"}), "-s needs"},
           {with({"-g", "gpu"}), "-g needs"},
           {with({"-j", "1:2:2"}), "unknown argument -j"},
           {with({"input"}), "unknown argument input"},
       }) {
    auto arguments = parse(c.items);
    ASSERT_FALSE(arguments) << c.error;
    EXPECT_NE(arguments.error().find(c.error), std::string::npos) << arguments.error();
  }
}

}  // namespace
