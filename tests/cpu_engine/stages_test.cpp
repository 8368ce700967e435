// The model cut at its enlargement: the trunk and then the tail give what
// the whole network gives, and the tail run on a piece of the features with
// the reach around it gives exactly the piece of the whole tail's result
// (one pixel less of margin does not), on the small hand-made model and on
// the installed one. Models that cannot be cut are refused.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "cpu_engine/model/stages.h"
#include "cpu_engine/model_files.h"
#include "cpu_engine/network/network.h"

namespace {

Planes randomPicture(int channels, int width, int height, unsigned seed) {
  Planes picture(channels, width, height);
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> draw(0.f, 1.f);
  for (float& value : picture.values) value = draw(random);
  return picture;
}

Planes crop(const Planes& from, int left, int top, int width, int height) {
  Planes part(from.channels, width, height);
  for (int c = 0; c < from.channels; ++c)
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) part.at(c, x, y) = from.at(c, left + x, top + y);
  return part;
}

float largestDifference(const Planes& a, const Planes& b) {
  EXPECT_EQ(a.channels, b.channels);
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  if (a.values.size() != b.values.size()) return INFINITY;
  float largest = 0;
  for (std::size_t i = 0; i < a.values.size(); ++i)
    largest = std::max(largest, std::abs(a.values[i] - b.values[i]));
  return largest;
}

Network networkOf(Model model) {
  auto network = Network::create(std::move(model));
  EXPECT_TRUE(network) << network.error();
  return std::move(*network);
}

// The whole network against trunk then tail, and the tail on a piece in
// the middle of the features with `reach` around it (and with one less).
void expectStagesAgree(const Model& model, int width, int height, float tolerance) {
  auto stages = splitAtEnlargement(model);
  ASSERT_TRUE(stages) << stages.error();
  Network whole = networkOf(model), trunk = networkOf(stages->trunk),
          tail = networkOf(stages->tail);
  ASSERT_EQ(trunk.scale(), 1);
  ASSERT_EQ(tail.scale(), model.scale);
  Planes picture = randomPicture(3, width, height, 7);
  auto expected = whole.run(picture);
  ASSERT_TRUE(expected) << expected.error();
  auto features = trunk.run(picture);
  ASSERT_TRUE(features) << features.error();
  auto result = tail.run(*features);
  ASSERT_TRUE(result) << result.error();
  EXPECT_LT(largestDifference(*result, *expected), tolerance);

  int reach = stages->reach, scale = model.scale;
  ASSERT_GT(reach, 0);
  int left = 6, top = 5, pieceWidth = 5, pieceHeight = 4;
  ASSERT_LE(left + pieceWidth + reach + 1, width);
  ASSERT_LE(top + pieceHeight + reach + 1, height);
  for (int margin : {reach, reach - 1}) {
    Planes piece = crop(*features, left - margin, top - margin, pieceWidth + 2 * margin,
                        pieceHeight + 2 * margin);
    auto pieceResult = tail.run(piece);
    ASSERT_TRUE(pieceResult) << pieceResult.error();
    float apart = largestDifference(
        crop(*pieceResult, margin * scale, margin * scale, pieceWidth * scale, pieceHeight * scale),
        crop(*result, left * scale, top * scale, pieceWidth * scale, pieceHeight * scale));
    if (margin == reach)
      EXPECT_LT(apart, tolerance) << "with the reach " << reach;
    else
      EXPECT_GT(apart, 10 * tolerance) << "with one pixel less than the reach " << reach;
  }
}

TEST(Stages, TrunkThenTailIsTheWholeNetworkOnTheSmallModel) {
  auto model = readModel(smallModel, weightsFor(smallModel, 21));
  ASSERT_TRUE(model) << model.error();
  expectStagesAgree(*model, 19, 14, 1e-4f);
}

TEST(Stages, TrunkThenTailIsTheWholeNetworkOnTheInstalledModel) {
  std::filesystem::path models = installedModels();
  if (models.empty()) GTEST_SKIP() << "the GPU engine's model is not installed";
  auto model = loadModel(models, "realesrgan-x4plus");
  ASSERT_TRUE(model) << model.error();
  expectStagesAgree(*model, 20, 17, 1e-3f);
}

TEST(Stages, RefusesModelsThatCannotBeCut) {
  struct Case {
    const char* why;
    const char* param;
  };
  for (Case each : {
           Case{"no enlargement",
                "7767517\n2 2\n"
                "Input in 0 1 data\n"
                "Convolution c 1 1 data out 0=3 1=3 4=1 5=1 6=81\n"},
           Case{"a skip over the enlargement",
                "7767517\n6 7\n"
                "Input in 0 1 data\n"
                "Split fork 1 2 data d0 d1\n"
                "Interp twice 1 1 d0 big 0=1 1=2.000000e+00 2=2.000000e+00\n"
                "Interp again 1 1 d1 big2 0=1 1=2.000000e+00 2=2.000000e+00\n"
                "BinaryOp plus 2 1 big big2 sum\n"
                "Convolution c 1 1 sum out 0=3 1=3 4=1 5=1 6=81\n"},
       }) {
    auto model = readModel(each.param, weightsFor(each.param, 3));
    ASSERT_TRUE(model) << each.why << ": " << model.error();
    EXPECT_FALSE(splitAtEnlargement(*model)) << each.why;
  }
}

}  // namespace
