// The network against a plain reference written here from the layers'
// definitions (direct 3×3 convolutions with zero padding, sums, repeated
// pixels): on the small hand-made model, whose concatenation and splits the
// network places in shared buffers, over several tile sizes in a row (the
// network keeps its convolutions between runs of the same size), and on the
// installed model for one small tile.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "cpu_engine/model_files.h"
#include "cpu_engine/network.h"

namespace {

Planes convolve(const Layer& layer, const Planes& in) {
  Planes out(layer.outChannels, in.width, in.height);
  for (int o = 0; o < layer.outChannels; ++o)
    for (int y = 0; y < in.height; ++y)
      for (int x = 0; x < in.width; ++x) {
        double sum = layer.bias[o];
        for (int i = 0; i < layer.inChannels; ++i)
          for (int ky = 0; ky < 3; ++ky)
            for (int kx = 0; kx < 3; ++kx) {
              int sx = x + kx - 1, sy = y + ky - 1;
              if (sx < 0 || sy < 0 || sx >= in.width || sy >= in.height) continue;
              sum +=
                  double(
                      layer.weights[((std::size_t(o) * layer.inChannels + i) * 3 + ky) * 3 + kx]) *
                  in.at(i, sx, sy);
            }
        if (layer.leaky && sum < 0) sum *= layer.slope;
        out.at(o, x, y) = static_cast<float>(sum);
      }
  return out;
}

Planes reference(const Model& model, const Planes& input) {
  std::vector<Planes> blobs(model.blobChannels.size());
  for (const Layer& layer : model.layers) {
    const Planes& first = layer.inputs.empty() ? input : blobs[layer.inputs[0]];
    Planes out;
    switch (layer.kind) {
      case LayerKind::input:
        out = input;
        break;
      case LayerKind::split:
        out = first;
        break;
      case LayerKind::convolution:
        out = convolve(layer, first);
        break;
      case LayerKind::concat:
        out = Planes(0, first.width, first.height);
        for (int blob : layer.inputs) {
          out.channels += blobs[blob].channels;
          out.values.insert(out.values.end(), blobs[blob].values.begin(), blobs[blob].values.end());
        }
        break;
      case LayerKind::weightedSum:
      case LayerKind::add:
        out = Planes(first.channels, first.width, first.height);
        for (std::size_t i = 0; i < layer.inputs.size(); ++i) {
          float coefficient = layer.kind == LayerKind::add ? 1.f : layer.coefficients[i];
          for (std::size_t v = 0; v < out.values.size(); ++v)
            out.values[v] += coefficient * blobs[layer.inputs[i]].values[v];
        }
        break;
      case LayerKind::nearest:
        out = Planes(first.channels, first.width * layer.factor, first.height * layer.factor);
        for (int c = 0; c < out.channels; ++c)
          for (int y = 0; y < out.height; ++y)
            for (int x = 0; x < out.width; ++x)
              out.at(c, x, y) = first.at(c, x / layer.factor, y / layer.factor);
        break;
    }
    for (int blob : layer.outputs) blobs[blob] = out;
  }
  return blobs[model.output];
}

Planes randomPicture(int width, int height, unsigned seed) {
  Planes picture(3, width, height);
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> draw(0.f, 1.f);
  for (float& value : picture.values) value = draw(random);
  return picture;
}

float largestDifference(const Planes& a, const Planes& b) {
  float largest = 0;
  for (std::size_t i = 0; i < a.values.size(); ++i)
    largest = std::max(largest, std::abs(a.values[i] - b.values[i]));
  return largest;
}

TEST(Network, AgreesWithThePlainReferenceOnEveryLayerKind) {
  auto model = readModel(smallModel, weightsFor(smallModel, 21));
  ASSERT_TRUE(model) << model.error();
  Model copy = *model;
  auto network = Network::create(std::move(copy));
  ASSERT_TRUE(network) << network.error();
  ASSERT_EQ(network->scale(), 2);
  struct Size {
    int width, height;
  };
  // The same size again after another, and sizes that are not multiples of 8.
  for (Size size : {Size{12, 9}, Size{5, 17}, Size{12, 9}, Size{1, 1}, Size{33, 8}}) {
    Planes picture = randomPicture(size.width, size.height, size.width * 100 + size.height);
    auto result = network->run(picture);
    ASSERT_TRUE(result) << result.error();
    Planes expected = reference(*model, picture);
    ASSERT_EQ(result->width, expected.width);
    ASSERT_EQ(result->height, expected.height);
    EXPECT_LT(largestDifference(*result, expected), 1e-4f) << size.width << "×" << size.height;
  }
}

TEST(Network, ReportsItsProgressAfterEachConvolution) {
  auto model = readModel(smallModel, weightsFor(smallModel, 21));
  ASSERT_TRUE(model) << model.error();
  auto network = Network::create(std::move(*model));
  ASSERT_TRUE(network) << network.error();
  std::vector<double> shares;
  ASSERT_TRUE(network->run(randomPicture(7, 6, 1), [&](double done) { shares.push_back(done); }));
  // Four convolutions; the last works on four times the pixels of the others.
  ASSERT_EQ(shares.size(), 4u);
  EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end()));
  EXPECT_GT(shares[0], 0);
  EXPECT_LT(shares[2], 0.99);
  EXPECT_DOUBLE_EQ(shares[3], 1);
}

TEST(Network, RefusesAPictureThatIsNotRgb) {
  auto model = readModel(smallModel, weightsFor(smallModel, 21));
  ASSERT_TRUE(model) << model.error();
  auto network = Network::create(std::move(*model));
  ASSERT_TRUE(network) << network.error();
  EXPECT_FALSE(network->run(Planes(4, 8, 8)));
  EXPECT_FALSE(network->run(Planes(3, 0, 8)));
}

TEST(Network, AgreesWithThePlainReferenceOnTheInstalledModel) {
  std::filesystem::path models = installedModels();
  if (models.empty()) GTEST_SKIP() << "the GPU engine's model is not installed";
  auto model = loadModel(models, "realesrgan-x4plus");
  ASSERT_TRUE(model) << model.error();
  Model copy = *model;
  auto network = Network::create(std::move(copy));
  ASSERT_TRUE(network) << network.error();
  Planes picture = randomPicture(6, 5, 3);
  auto result = network->run(picture);
  ASSERT_TRUE(result) << result.error();
  Planes expected = reference(*model, picture);
  EXPECT_LT(largestDifference(*result, expected), 1e-3f);
  // Runs of other sizes in between leave the next run of this size as it was.
  for (int side : {40, 17}) ASSERT_TRUE(network->run(randomPicture(side, side, 4)));
  auto again = network->run(picture);
  ASSERT_TRUE(again) << again.error();
  EXPECT_LT(largestDifference(*again, expected), 1e-3f);
}

}  // namespace
