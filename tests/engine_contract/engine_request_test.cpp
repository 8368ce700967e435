// The engine's command line, written and read back: every field of the
// request on its flag, in its order, and what the reader refuses.

#include <gtest/gtest.h>

#include "engine_contract/engine_request.h"

namespace {

// Compares the whole argument list, so order and omissions count: -x appears only with tta and -g
// only with a gpu, while -m, -n, -s and -t are written even at their defaults. Reading that same
// list back must then give an equal request.
TEST(EngineRequest, WrittenInOrderAndReadBackWhole) {
  struct Case {
    EngineRequest request;
    std::vector<std::string> arguments;
  };
  // The gpu is kept as text: "05" and "+5" must come back character for character, where a number
  // would turn both into 5. A path with a space stays one argument.
  const Case cases[] = {
      {{.input = "in.jpg", .output = "out.png"},
       {"-i", "in.jpg", "-o", "out.png", "-m", "models", "-n", "realesrgan-x4plus", "-s", "4", "-t",
        "0"}},
      {{.input = "a/in.png",
        .output = "b/result.png",
        .models = "engine/models",
        .tile = 256,
        .tta = true,
        .gpu = "2"},
       {"-i", "a/in.png", "-o", "b/result.png", "-m", "engine/models", "-n", "realesrgan-x4plus",
        "-s", "4", "-t", "256", "-x", "-g", "2"}},
      {{.input = "i.png", .output = "o.png", .tile = 32, .gpu = "05"},
       {"-i", "i.png", "-o", "o.png", "-m", "models", "-n", "realesrgan-x4plus", "-s", "4", "-t",
        "32", "-g", "05"}},
      {{.input = "i.png", .output = "o.png", .model = "realesrgan-x2plus", .scale = 2, .gpu = "+5"},
       {"-i", "i.png", "-o", "o.png", "-m", "models", "-n", "realesrgan-x2plus", "-s", "2", "-t",
        "0", "-g", "+5"}},
      {{.input = u8"фото 1/снимок.jpg", .output = u8"результат.png", .tta = true},
       {"-i", "фото 1/снимок.jpg", "-o", "результат.png", "-m", "models", "-n", "realesrgan-x4plus",
        "-s", "4", "-t", "0", "-x"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engineArguments(c.request), c.arguments);
    auto read = parseEngineArguments(c.arguments);
    ASSERT_TRUE(read) << read.error();
    // Element 1 is the input path, which names the failing case.
    EXPECT_TRUE(*read == c.request) << c.arguments[1];
  }
}

TEST(EngineRequest, ReadsFlagsInAnyOrderWithDefaults) {
  // -x takes no value, so the -g after it must be read as the next flag.
  const std::vector<std::string> items = {"-x", "-g", "1",  "-o",   "o.png",
                                          "-t", "64", "-i", "i.png"};
  auto read = parseEngineArguments(items);
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(
      *read ==
      (EngineRequest{.input = "i.png", .output = "o.png", .tile = 64, .tta = true, .gpu = "1"}));
}

TEST(EngineRequest, RefusesWhatNoEngineTakes) {
  const std::vector<std::string> paths = {"-i", "a.png", "-o", "b.png"};
  // Puts valid paths in front, so the refusal comes from the added items and not from a missing -i
  // or -o.
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), paths.begin(), paths.end());
    return more;
  };
  // An empty value still counts as given: "-t" with "" fails as a bad number, "-t" at the end as a
  // missing value. "12x" shows that leading digits are not enough.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-o", "b.png"}, "-i and -o are needed"},
      {{"-i", "a.png"}, "-i and -o are needed"},
      {with({"-t"}), "no value after -t"},
      {with({"-t", "-1"}), "-t needs"},
      {with({"-t", "12x"}), "-t needs"},
      {with({"-t", ""}), "-t needs"},
      {with({"-s", "0"}), "-s needs"},
      {with({"-g", "gpu"}), "-g needs"},
      {with({"-g", "+"}), "-g needs"},
      {with({"-j", "1:2:2"}), "unknown argument -j"},
      {with({"input"}), "unknown argument input"},
      {with({"-xx"}), "unknown argument -xx"},
  };
  for (const auto& [items, error] : cases) {
    auto read = parseEngineArguments(items);
    ASSERT_FALSE(read) << error;
    // Each expected text is only a part of the message, so the rest of the wording may change.
    EXPECT_NE(read.error().find(error), std::string::npos) << read.error();
  }
}

}  // namespace
