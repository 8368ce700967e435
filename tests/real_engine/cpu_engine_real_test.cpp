// Our CPU engine beside the real engine (NALUMIR_REAL_ENGINE names its
// installed folder; skipped without it) on the same 64×64 picture, each run
// with the command line that the tool writes for the engine: the results
// agree but for a few pixels (our engine computes in fp32, the engine on a
// software Vulkan device in fp16), and our engine's output is the engine's
// kind of progress: percentage lines only, counting up, never 100 %.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "cpu_engine/program/agreement.h"
#include "jobs/engine.h"
#include "real_engine/installed_engine.h"
#include "real_engine/pixels.h"
#include "support/scratch.h"

namespace fs = std::filesystem;

namespace {

// A 64×64 piece of a real picture, the middle of the app's icon. (On a
// made-up texture of hashed grain the two engines stand further apart: fp16
// rounding tells more on noise than on pictures.)
Picture iconPiece() {
  auto icon = decodePng(support::readFile(APP_ICON_PNG), 3);
  EXPECT_TRUE(icon);
  Picture piece{64, 64, 3, {}};
  if (!icon) return piece;
  for (int y = 96; y < 96 + 64; ++y)
    for (int x = 96; x < 96 + 64; ++x)
      for (int c = 0; c < 3; ++c)
        piece.bytes.push_back(static_cast<unsigned char>(icon->at(x, y, c)));
  return piece;
}

Picture8 asPicture8(const Picture& picture) {
  return {picture.width, picture.height, picture.channels, picture.bytes};
}

TEST(CpuEngineBesideTheRealOne, SamePixelsAndTheEnginesKindOfProgress) {
  auto folder = this_platform::realEngineFolder();
  if (!folder) GTEST_SKIP() << "NALUMIR_REAL_ENGINE is not set";
  // The engine's folder sits in the app folder, beside the Vulkan layer it runs with.
  setAppDir(folder->parent_path());
  support::ScratchDir scratch;
  Picture photo = iconPiece();
  support::writeFile(scratch.path() / "photo.png", encodePng(photo));

  EngineJob job{scratch.path() / "photo.png", scratch.path() / "engine.png"};
  auto engine = engineCommand(job);
  ASSERT_TRUE(engine) << engine.error();
  CollectedRun theirs = runCollecting(*engine, {});
  ASSERT_TRUE(theirs.exit) << theirs.exit.error();
  ASSERT_EQ(*theirs.exit, 0u) << theirs.output;

  job.output = scratch.path() / "ours.png";
  auto command = engineCommand(job);
  ASSERT_TRUE(command) << command.error();
  command->program = NALUMIR_CPU_EXE;
  CollectedRun ours = runCollecting(*command, {});
  ASSERT_TRUE(ours.exit) << ours.exit.error();
  ASSERT_EQ(*ours.exit, 0u) << ours.output;

  auto engineResult = decodePng(support::readFile(scratch.path() / "engine.png"), 3);
  auto ourResult = decodePng(support::readFile(scratch.path() / "ours.png"), 3);
  ASSERT_TRUE(engineResult && ourResult);
  auto agreement = compareResults(asPicture8(*ourResult), asPicture8(*engineResult));
  ASSERT_TRUE(agreement) << "results of different sizes";
  EXPECT_EQ(agreement->pixels, 256 * 256);
  EXPECT_LE(agreement->share(), agreementShare)
      << agreement->apart << " pixels apart, the worst by " << agreement->worst << " levels";

  static const std::regex percentLine("([0-9]+\\.[0-9]{2})%");
  std::istringstream lines(ours.output);
  std::string line;
  double last = -1;
  int count = 0;
  while (std::getline(lines, line)) {
    // On Windows the C runtime ends lines with CR LF, as it does the engine's.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, percentLine)) << line;
    double percent = std::stod(match[1]);
    EXPECT_GT(percent, last);
    EXPECT_LT(percent, 100);
    last = percent;
    ++count;
  }
  EXPECT_GE(count, 1);
}

// Transparency: a photo whose alpha holds gradients and a checkerboard. The
// engine enlarges alpha apart from the network (bicubically); ours must
// give the same alpha, within rounding.
TEST(CpuEngineBesideTheRealOne, SameTransparency) {
  auto folder = this_platform::realEngineFolder();
  if (!folder) GTEST_SKIP() << "NALUMIR_REAL_ENGINE is not set";
  setAppDir(folder->parent_path());
  support::ScratchDir scratch;
  Picture photo{16, 12, 4, {}};
  for (int y = 0; y < photo.height; ++y)
    for (int x = 0; x < photo.width; ++x) {
      int alpha = y < 6 ? std::min(255, x * 17 + y * 20) : ((x + y) % 2 ? 255 : 0);
      for (int value : {x * 16, y * 20, 128, alpha})
        photo.bytes.push_back(static_cast<unsigned char>(value));
    }
  support::writeFile(scratch.path() / "photo.png", encodePng(photo));
  std::optional<Picture> results[2];
  for (int i = 0; i < 2; ++i) {
    EngineJob job{scratch.path() / "photo.png", scratch.path() / (i ? "ours.png" : "engine.png")};
    auto command = engineCommand(job);
    ASSERT_TRUE(command) << command.error();
    if (i) command->program = NALUMIR_CPU_EXE;
    CollectedRun run = runCollecting(*command, {});
    ASSERT_TRUE(run.exit) << run.exit.error();
    ASSERT_EQ(*run.exit, 0u) << run.output;
    results[i] = decodePng(support::readFile(job.output), 4);
    ASSERT_TRUE(results[i]);
  }
  ASSERT_EQ(results[0]->bytes.size(), results[1]->bytes.size());
  int worst = 0;
  for (std::size_t at = 3; at < results[0]->bytes.size(); at += 4)
    worst = std::max(worst, std::abs(results[0]->bytes[at] - results[1]->bytes[at]));
  EXPECT_LE(worst, 1);
}

}  // namespace
