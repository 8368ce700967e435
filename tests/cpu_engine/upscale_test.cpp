// The tiling around the network, with a stand-in network that enlarges its
// input by repeating pixels: whatever the tile, the overlap and the margin,
// with and without TTA, the result must be the photo's pixels repeated, so
// any tile put in the wrong place, cropped wrong, or turned back wrong shows.
// A second stand-in records the windows it is given, to check the mirrored
// margin and the overlap.

#include <gtest/gtest.h>

#include <random>

#include "cpu_engine/upscale.h"

namespace {

Picture8 randomPhoto(int width, int height, int channels, unsigned seed) {
  Picture8 photo{width, height, channels, {}};
  std::mt19937 random(seed);
  photo.bytes.resize(std::size_t(width) * height * channels);
  for (auto& byte : photo.bytes) byte = static_cast<unsigned char>(random());
  return photo;
}

Result<Planes> repeatPixels(const Planes& input, int scale) {
  Planes output(3, input.width * scale, input.height * scale);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < output.height; ++y)
      for (int x = 0; x < output.width; ++x) output.at(c, x, y) = input.at(c, x / scale, y / scale);
  return output;
}

// Every band, each row checked against the photo's pixel it repeats.
void expectRepeatedPhoto(Upscaler& upscaler, const Picture8& photo, int scale) {
  int rows = 0;
  while (rows < photo.height * scale) {
    auto band = upscaler.nextBand();
    ASSERT_TRUE(band) << band.error();
    ASSERT_EQ(upscaler.bandTop(), rows);
    for (int y = rows; y < rows + upscaler.bandRows(); ++y) {
      const unsigned char* row = upscaler.row(y);
      for (int x = 0; x < photo.width * scale; ++x)
        for (int c = 0; c < photo.channels; ++c) {
          int expected =
              photo.bytes[(std::size_t(y / scale) * photo.width + x / scale) * photo.channels + c];
          ASSERT_EQ(row[x * photo.channels + c], expected) << "x " << x << " y " << y << " c " << c;
        }
    }
    rows += upscaler.bandRows();
  }
  EXPECT_FALSE(upscaler.nextBand());
}

struct TilingCase {
  int width, height, channels;
  Tiling tiling;
};

void PrintTo(const TilingCase& each, std::ostream* out) {
  *out << each.width << "x" << each.height << "x" << each.channels << " tile " << each.tiling.tile
       << " overlap " << each.tiling.overlap << " margin " << each.tiling.edge
       << (each.tiling.tta ? " TTA" : "");
}

class Tilings : public testing::TestWithParam<TilingCase> {};

TEST_P(Tilings, PutEveryPixelInItsPlace) {
  const TilingCase& each = GetParam();
  Picture8 photo = randomPhoto(each.width, each.height, each.channels, 11);
  std::vector<std::pair<int, int>> calls;
  Upscaler upscaler(
      photo, 4, each.tiling, [](const Planes& input) { return repeatPixels(input, 4); },
      [&](int done, int total) { calls.emplace_back(done, total); });
  expectRepeatedPhoto(upscaler, photo, 4);
  // One call before each run, counting up, never reaching the total.
  ASSERT_EQ(static_cast<int>(calls.size()), upscaler.runs());
  for (int i = 0; i < static_cast<int>(calls.size()); ++i)
    EXPECT_EQ(calls[i], std::make_pair(i, upscaler.runs()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Tilings,
    testing::Values(TilingCase{37, 23, 3, {16, 5, 10, false}},   // tiles cut at both ends
                    TilingCase{37, 23, 3, {64, 32, 10, false}},  // one tile, margins only
                    TilingCase{5, 3, 3, {2, 7, 10, false}},      // margins wider than the photo
                    TilingCase{1, 1, 3, {16, 8, 10, false}},     // a single pixel
                    TilingCase{9, 14, 4, {4, 3, 2, false}},      // alpha beside the network
                    TilingCase{13, 6, 3, {5, 4, 10, true}},      // turned and flipped
                    TilingCase{6, 13, 4, {16, 0, 0, true}}));    // TTA without any margin

TEST(Mirrored, ReflectsAtTheEdgesWithoutRepeatingThem) {
  struct Case {
    int at, size, expected;
  };
  for (Case c : {Case{0, 5, 0}, Case{4, 5, 4}, Case{-1, 5, 1}, Case{-2, 5, 2}, Case{5, 5, 3},
                 Case{6, 5, 2}, Case{-4, 5, 4}, Case{-5, 5, 3}, Case{-9, 5, 1}, Case{13, 5, 3},
                 Case{-3, 1, 0}, Case{7, 1, 0}, Case{-1, 2, 1}, Case{2, 2, 0}, Case{3, 2, 1}})
    EXPECT_EQ(mirrored(c.at, c.size), c.expected) << c.at << " in " << c.size;
}

TEST(Upscaler, GivesTheNetworkTheOverlapAndTheMirroredMargin) {
  // A photo whose red channel is the column number, green the row number.
  Picture8 photo{40, 30, 3, {}};
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x)
      for (int c : {x, y, 0}) photo.bytes.push_back(static_cast<unsigned char>(c));
  std::vector<Planes> seen;
  Upscaler upscaler(
      photo, 2, {16, 6, 3, false},
      [&](const Planes& input) {
        seen.push_back(input);
        return repeatPixels(input, 2);
      },
      [](int, int) {});
  ASSERT_TRUE(upscaler.nextBand());
  ASSERT_EQ(seen.size(), 3u);  // the first band: tiles at x 0, 16, 32
  auto column = [](const Planes& planes, int x) { return std::lround(planes.at(0, x, 0) * 255); };
  auto row = [](const Planes& planes, int y) { return std::lround(planes.at(1, 0, y) * 255); };
  // First tile: 3 columns mirrored (3, 2, 1), 0..21, then 3 mirrored from
  // that window (20, 19, 18); rows likewise.
  EXPECT_EQ(seen[0].width, 3 + 16 + 6 + 3);
  EXPECT_EQ(seen[0].height, 3 + 16 + 6 + 3);
  EXPECT_EQ(column(seen[0], 0), 3);
  EXPECT_EQ(column(seen[0], 2), 1);
  EXPECT_EQ(column(seen[0], 3), 0);
  EXPECT_EQ(column(seen[0], 27), 18);
  EXPECT_EQ(row(seen[0], 0), 3);
  // Middle tile: columns 10..37, with 13, 12, 11 before them.
  EXPECT_EQ(seen[1].width, 3 + 6 + 16 + 6 + 3);
  EXPECT_EQ(column(seen[1], 0), 13);
  EXPECT_EQ(column(seen[1], 3), 10);
  // Last tile: 29, 28, 27, then columns 26..39, then 38, 37, 36.
  EXPECT_EQ(seen[2].width, 3 + 6 + 8 + 3);
  EXPECT_EQ(column(seen[2], 0), 29);
  EXPECT_EQ(column(seen[2], 16), 39);
  EXPECT_EQ(column(seen[2], 17), 38);

  // Without an overlap each tile is padded like a photo of its own.
  seen.clear();
  Upscaler alone(
      photo, 2, {16, 0, 3, false},
      [&](const Planes& input) {
        seen.push_back(input);
        return repeatPixels(input, 2);
      },
      [](int, int) {});
  ASSERT_TRUE(alone.nextBand());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].width, 3 + 16 + 3);
  EXPECT_EQ(column(seen[0], 0), 3);
  EXPECT_EQ(column(seen[1], 0), 19);
  EXPECT_EQ(column(seen[1], 21), 28);
  EXPECT_EQ(seen[2].width, 3 + 8 + 3);
  EXPECT_EQ(column(seen[2], 0), 35);
}

TEST(Upscaler, PassesTheNetworksFailureOn) {
  Picture8 photo = randomPhoto(8, 8, 3, 5);
  Upscaler upscaler(
      photo, 4, {4, 2, 2, false},
      [](const Planes&) -> Result<Planes> { return Error{"out of memory"}; }, [](int, int) {});
  auto band = upscaler.nextBand();
  ASSERT_FALSE(band);
  EXPECT_EQ(band.error(), "out of memory");
}

TEST(Upscaler, RefusesAResultOfTheWrongSize) {
  Picture8 photo = randomPhoto(8, 8, 3, 5);
  Upscaler upscaler(
      photo, 4, {4, 2, 2, false}, [](const Planes& input) { return repeatPixels(input, 2); },
      [](int, int) {});
  ASSERT_FALSE(upscaler.nextBand());
}

}  // namespace
