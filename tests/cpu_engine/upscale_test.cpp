// The tiling around the network's two stages, with stand-ins: a trunk that
// hands the picture on (or blurs it, to see as far as a real one sees
// within its reach) and a tail that enlarges by repeating pixels (or blurs
// first, reaching one pixel). Whatever the tile, the overlap, the margin,
// the pieces and TTA, the result must be the photo's pixels repeated, so
// any tile or piece put in the wrong place, cropped wrong, or turned back
// wrong shows. Another stand-in records the windows it is given, to check
// the mirrored margin and the overlap.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "cpu_engine/program/upscale.h"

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

// A 3×3 box blur with zeros beyond the picture, as a convolution pads.
Planes blurred(const Planes& input) {
  Planes output(input.channels, input.width, input.height);
  for (int c = 0; c < input.channels; ++c)
    for (int y = 0; y < input.height; ++y)
      for (int x = 0; x < input.width; ++x) {
        float sum = 0;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            int sx = x + dx, sy = y + dy;
            if (sx >= 0 && sy >= 0 && sx < input.width && sy < input.height)
              sum += input.at(c, sx, sy);
          }
        output.at(c, x, y) = sum / 9;
      }
  return output;
}

// The stages: the trunk blurs `trunkBlurs` times, the tail `tailBlurs`
// times before it repeats pixels, and says it reaches that far.
TileNetwork standIn(int scale, int trunkBlurs = 0, int tailBlurs = 0) {
  TileNetwork network;
  network.scale = scale;
  network.reach = tailBlurs;
  network.trunk = [trunkBlurs](const Planes& input, const StageProgress& progress) {
    Planes features = input;
    for (int i = 0; i < trunkBlurs; ++i) features = blurred(features);
    progress(0.5);
    return Result<Planes>(features);
  };
  network.tail = [scale, tailBlurs](const Planes& input, const StageProgress&) {
    Planes features = input;
    for (int i = 0; i < tailBlurs; ++i) features = blurred(features);
    return repeatPixels(features, scale);
  };
  return network;
}

// The whole result, band after band.
std::vector<unsigned char> wholeResult(Upscaler& upscaler, const Picture8& photo, int scale) {
  std::vector<unsigned char> result;
  std::size_t rowBytes = std::size_t(photo.width) * scale * photo.channels;
  while (static_cast<int>(result.size()) < photo.height * scale * static_cast<int>(rowBytes)) {
    auto band = upscaler.nextBand();
    EXPECT_TRUE(band) << band.error();
    if (!band) break;
    for (int y = upscaler.bandTop(); y < upscaler.bandTop() + upscaler.bandRows(); ++y)
      result.insert(result.end(), upscaler.row(y), upscaler.row(y) + rowBytes);
  }
  return result;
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
        for (int c = 0; c < 3; ++c) {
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
  int width, height;
  Tiling tiling;
  int tailReach = 0;
};

void PrintTo(const TilingCase& each, std::ostream* out) {
  *out << each.width << "x" << each.height << " tile " << each.tiling.tile << " overlap "
       << each.tiling.overlap << " margin " << each.tiling.edge << (each.tiling.tta ? " TTA" : "")
       << " pieces " << each.tiling.piece << " reaching " << each.tailReach;
}

class Tilings : public testing::TestWithParam<TilingCase> {};

TEST_P(Tilings, PutEveryPixelInItsPlace) {
  const TilingCase& each = GetParam();
  Picture8 photo = randomPhoto(each.width, each.height, 3, 11);
  int scale = 4;
  std::vector<double> calls;
  TileNetwork network = standIn(scale);
  network.reach = each.tailReach;
  Upscaler upscaler(photo, each.tiling, network, [&](double done) { calls.push_back(done); });
  expectRepeatedPhoto(upscaler, photo, scale);
  // Counting up, never reaching the whole, with steps within each trunk run.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_TRUE(std::is_sorted(calls.begin(), calls.end()));
  EXPECT_EQ(calls.front(), 0);
  EXPECT_LT(calls.back(), 1);
  EXPECT_GT(calls.back(), 0.99);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Tilings,
    testing::Values(TilingCase{37, 23, {16, 5, 10, false, 64}},    // tiles cut at both ends
                    TilingCase{37, 23, {64, 32, 10, false, 64}},   // smaller than a tile
                    TilingCase{5, 3, {2, 7, 10, false, 64}},       // margins wider than the photo
                    TilingCase{1, 1, {16, 8, 10, false, 64}},      // a single pixel
                    TilingCase{1, 9, {4, 2, 3, false, 3}, 2},      // one pixel wide
                    TilingCase{9, 1, {4, 2, 3, true, 3}, 2},       // one pixel high, TTA
                    TilingCase{37, 23, {16, 5, 10, false, 5}, 3},  // pieces with a reach
                    TilingCase{30, 21, {13, 4, 1, false, 4}, 3},   // reach beyond the margin
                    TilingCase{13, 6, {5, 4, 10, true, 2}, 1},     // turned and flipped
                    TilingCase{6, 13, {16, 0, 0, true, 3}, 2}));   // TTA without any margin

// A network that sees 4 pixels far (3 in the trunk, 1 in the tail) gives
// the same result whatever the tile and the pieces, as long as the overlap
// covers that; with less the tiles show.
TEST(Upscaler, TilesOfAnySizeAgreeWhereTheOverlapCoversTheReach) {
  Picture8 photo = randomPhoto(29, 22, 3, 4);
  auto resultWith = [&](int tile, int overlap, int piece, bool tta) {
    Upscaler upscaler(photo, {tile, overlap, 3, tta, piece}, standIn(2, 3, 1), [](double) {});
    return wholeResult(upscaler, photo, 2);
  };
  std::vector<unsigned char> whole = resultWith(64, 0, 64, false);
  auto largestApart = [&](const std::vector<unsigned char>& other) {
    int largest = 0;
    for (std::size_t i = 0; i < whole.size(); ++i)
      largest = std::max(largest, std::abs(int(whole[i]) - int(other[i])));
    return largest;
  };
  struct Case {
    int tile, overlap, piece;
    bool tta;
  };
  for (Case each :
       {Case{8, 4, 64, false}, Case{5, 4, 2, false}, Case{13, 5, 1, false}, Case{7, 4, 3, true}})
    // A level apart at most: the sums run in another order.
    EXPECT_LE(largestApart(resultWith(each.tile, each.overlap, each.piece, each.tta)), 1)
        << "tile " << each.tile << " overlap " << each.overlap << " pieces " << each.piece;
  EXPECT_GT(largestApart(resultWith(8, 1, 64, false)), 5);
}

// Transparency enlarged as the GPU engine enlarges it: its result for this
// photo's alpha, rows 0, 5 and 10 of 12 (bicubic, within a level).
TEST(Upscaler, EnlargesTransparencyAsTheGpuEngineDoes) {
  const unsigned char alpha[3][5] = {
      {0, 255, 0, 128, 255}, {255, 0, 64, 255, 0}, {30, 200, 255, 0, 90}};
  Picture8 photo{5, 3, 4, {}};
  for (const auto& row : alpha)
    for (unsigned char value : row) photo.bytes.insert(photo.bytes.end(), {90, 10, 200, value});
  const std::vector<int> expected[] = {
      {0, 0, 7, 103, 203, 255, 255, 205, 105, 18, 0, 0, 33, 86, 140, 188, 230, 255, 255, 255},
      {255, 255, 220, 159, 93, 34, 0, 0, 0, 22, 71, 141, 211, 255, 251, 197, 121, 47, 3, 0},
      {0, 0, 34, 83, 136, 190, 238, 255, 255, 255, 242, 164, 76, 4, 0, 0, 36, 82, 105, 109}};
  for (bool tta : {false, true}) {
    Upscaler upscaler(photo, {2, 1, 1, tta, 1}, standIn(4), [](double) {});
    std::vector<unsigned char> result = wholeResult(upscaler, photo, 4);
    ASSERT_EQ(result.size(), 20u * 12 * 4);
    for (int i = 0; i < 3; ++i) {
      int y = i * 5;
      for (int x = 0; x < 20; ++x) {
        const unsigned char* pixel = &result[(std::size_t(y) * 20 + x) * 4];
        EXPECT_NEAR(pixel[3], expected[i][x], 1) << "x " << x << " y " << y;
        EXPECT_EQ(pixel[0], 90);  // the colours still the network's
      }
    }
  }
}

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
  TileNetwork network = standIn(2);
  network.trunk = [&](const Planes& input, const StageProgress&) {
    seen.push_back(input);
    return Result<Planes>(input);
  };
  Upscaler upscaler(photo, {16, 6, 3, false}, network, [](double) {});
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
  Upscaler alone(photo, {16, 0, 3, false}, network, [](double) {});
  ASSERT_TRUE(alone.nextBand());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].width, 3 + 16 + 3);
  EXPECT_EQ(column(seen[0], 0), 3);
  EXPECT_EQ(column(seen[1], 0), 19);
  EXPECT_EQ(column(seen[1], 21), 28);
  EXPECT_EQ(seen[2].width, 3 + 8 + 3);
  EXPECT_EQ(column(seen[2], 0), 35);
}

TEST(Upscaler, PassesEitherStagesFailureOn) {
  Picture8 photo = randomPhoto(8, 8, 3, 5);
  for (bool inTrunk : {true, false}) {
    TileNetwork network = standIn(4);
    StageRunner failing = [](const Planes&, const StageProgress&) -> Result<Planes> {
      return Error{"out of memory"};
    };
    (inTrunk ? network.trunk : network.tail) = failing;
    Upscaler upscaler(photo, {4, 2, 2, false}, network, [](double) {});
    auto band = upscaler.nextBand();
    ASSERT_FALSE(band);
    EXPECT_EQ(band.error(), "out of memory");
  }
}

TEST(Upscaler, RefusesAResultOfTheWrongSize) {
  Picture8 photo = randomPhoto(8, 8, 3, 5);
  TileNetwork network = standIn(4);
  network.tail = [](const Planes& input, const StageProgress&) { return repeatPixels(input, 2); };
  Upscaler upscaler(photo, {4, 2, 2, false}, network, [](double) {});
  ASSERT_FALSE(upscaler.nextBand());
}

// Our own tile: the largest within the engine's budget, smaller where the
// free memory is short, so that the first try fits; made even, so a photo
// that takes two tiles across takes two halves; never below the smallest.
TEST(TileThatFits, IsTheLargestEvenTileThatTheBudgetAndTheFreeMemoryAllow) {
  struct Case {
    std::optional<std::uint64_t> available;
    int width, height;
    int tile;
  };
  constexpr std::uint64_t megabyte = 1 << 20;
  const Case cases[] = {
      {std::nullopt, 1024, 1024, 1024},  // the system does not say: the budget
      {64 * 1024 * megabyte, 1024, 1024, 1024},
      {64 * 1024 * megabyte, 700, 700, 700},
      {64 * 1024 * megabyte, 1100, 1100, 550},  // two across, as with 1024
      {64 * 1024 * megabyte, 6000, 4000, 858},  // 1000 would take 2.2 GiB
      {std::nullopt, 6000, 4000, 858},
      {2000 * megabyte, 6000, 4000, 800},
      {1500 * megabyte, 1024, 1024, 512},
      {1500 * megabyte, 6000, 4000, 600},
      {800 * megabyte, 1024, 1024, 342},
      {500 * megabyte, 6000, 4000, smallestTile},
      {0, 1024, 1024, smallestTile},
      {0, 700, 700, smallestTile},  // not 117, which cuts as many tiles
  };
  for (const Case& each : cases)
    EXPECT_EQ(tileThatFits(each.available, each.width, each.height, 3, 4), each.tile)
        << (each.available ? *each.available / megabyte : 0) << " MB, " << each.width << "×"
        << each.height;
  // A tile asked for is taken as it is, down to the smallest.
  Picture8 photo{3000, 2000, 3, {}};
  EXPECT_EQ(tilingFor(256, false, photo, 4).tile, 256);
  EXPECT_EQ(tilingFor(16, false, photo, 4).tile, smallestTile);
}

// The model's peak for the budget's cases: a photo's own bytes and its
// result's band count, and the window is the largest tile's.
TEST(PeakBytes, CountsTheLargestWindowThePhotoAndTheBand) {
  std::uint64_t oneTile = peakBytes(1024, 1024, 1024, 3, 4);
  EXPECT_EQ(oneTile, engineBytes + 1044ull * 1044 * bytesPerWindowPixel + 1024ull * 1024 * 3 +
                         4096ull * 4096 * 3);
  // Two tiles across and down: one overlap on each; three: two.
  EXPECT_EQ(peakBytes(512, 1024, 1024, 3, 4), engineBytes + 596ull * 596 * bytesPerWindowPixel +
                                                  1024ull * 1024 * 3 + 4096ull * 2048 * 3);
  EXPECT_EQ(peakBytes(858, 6000, 4000, 4, 4), engineBytes + 1006ull * 1006 * bytesPerWindowPixel +
                                                  6000ull * 4000 * 4 + 24000ull * 3432 * 4);
}

}  // namespace
