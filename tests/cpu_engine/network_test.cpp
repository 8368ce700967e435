// The network on each convolution library of the build against a plain
// reference written here from the layers' definitions (direct 3×3
// convolutions with zero padding, sums, repeated pixels): on small hand-made
// models, whose concatenations and splits the network places in shared
// buffers or copies, one of them a part of a network (features in and out),
// over several tile sizes in a row (the libraries keep their convolutions
// between runs of the same size), and on the installed model for one small tile.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "cpu_engine/model/stages.h"
#include "cpu_engine/model_files.h"
#include "cpu_engine/network/network.h"
#include "engine_contract/engine_request.h"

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
  blobs[model.input] = input;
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

float largestDifference(const Planes& a, const Planes& b) {
  float largest = 0;
  for (std::size_t i = 0; i < a.values.size(); ++i)
    largest = std::max(largest, std::abs(a.values[i] - b.values[i]));
  return largest;
}

// The largest difference from the reference a library's rounding allows:
// fp32's, or bf16's 8 bits (its results checked on photos in stages_test).
float allowedDifference(ConvolutionLibrary library, const Planes& expected, float fp32) {
  if (library != ConvolutionLibrary::onednnBf16) return fp32;
  float largest = 0;
  for (float value : expected.values) largest = std::max(largest, std::abs(value));
  return largest / 64;
}

// A picture concatenated with features, and features concatenated twice:
// blobs that cannot all be placed in one buffer, so some are copied (where
// the layout groups channels, also into a slot off the group's bounds).
const char concatModel[] =
    "7767517\n"
    "8 10\n"
    "Input            in     0 1 data\n"
    "Split            fork   1 2 data d0 d1\n"
    "Convolution      first  1 1 d0 x 0=8 1=3 4=1 5=1 6=216 9=2 -23310=1,2.000000e-01\n"
    "Split            fork2  1 2 x x0 x1\n"
    "Concat           join   2 1 d1 x0 dx\n"
    "Convolution      mix    1 1 dx y 0=8 1=3 4=1 5=1 6=792\n"
    "Concat           join2  2 1 x1 y xy\n"
    "Convolution      last   1 1 xy out 0=3 1=3 4=1 5=1 6=432\n";

// Enlargements written straight into a concatenation: one of 8 channels into
// the slot of a buffer of 11, kept in another layout where the layout groups
// channels; the picture's 3 copied after it.
const char enlargedModel[] =
    "7767517\n"
    "7 8\n"
    "Input            in     0 1 data\n"
    "Split            fork   1 2 data d0 d1\n"
    "Convolution      first  1 1 d0 x 0=8 1=3 4=1 5=1 6=216 9=2 -23310=1,2.000000e-01\n"
    "Interp           twice  1 1 x xx 0=1 1=2.000000e+00 2=2.000000e+00\n"
    "Interp           twice2 1 1 d1 dd 0=1 1=2.000000e+00 2=2.000000e+00\n"
    "Concat           join   2 1 xx dd all\n"
    "Convolution      last   1 1 all out 0=3 1=3 4=1 5=1 6=297\n";

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Random values in each channel of the model's input.
Planes randomInput(const Model& model, int width, int height, unsigned seed) {
  Planes input(model.blobChannels[model.input], width, height);
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> draw(0.f, 1.f);
  for (float& value : input.values) value = draw(random);
  return input;
}

class NetworkOn : public testing::TestWithParam<ConvolutionLibrary> {
 protected:
  Result<Network> networkFor(Model model) { return Network::create(std::move(model), GetParam()); }
};

// The small models over several sizes in a row (the same size again after
// another, sizes that are not multiples of 8, a single pixel).
TEST_P(NetworkOn, AgreesWithThePlainReferenceOnEveryLayerKind) {
  struct Case {
    const char* name;
    std::string param;
    bool dropLast;           // the result: the blob before the last convolution
    bool dropInput = false;  // no input layer, as in a part of a network made in memory
  };
  std::string features =
      replaced(replaced(smallModel, "Input            in     0 1 data", "Input in 0 1 data 2=16"),
               "0=16 1=3 4=1 5=1 6=432", "0=16 1=3 4=1 5=1 6=2304");
  const Case cases[] = {
      {"every layer kind", smallModel, false},
      {"concatenations that copy", concatModel, false},
      {"enlargements into a concatenation", enlargedModel, false},
      {"16 features in, 16 out", features, true},
      {"16 features in, without an input layer", features, true, true},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    auto model = readModel(each.param, weightsFor(each.param, 21));
    ASSERT_TRUE(model) << model.error();
    if (each.dropLast) {
      model->output = model->layers.back().inputs[0];
      model->layers.pop_back();
    }
    if (each.dropInput) model->layers.erase(model->layers.begin());
    auto network = networkFor(*model);
    ASSERT_TRUE(network) << network.error();
    struct Size {
      int width, height;
    };
    for (Size size : {Size{12, 9}, Size{5, 17}, Size{12, 9}, Size{1, 1}, Size{33, 8}}) {
      Planes input = randomInput(*model, size.width, size.height, size.width * 100 + size.height);
      auto result = network->run(input);
      ASSERT_TRUE(result) << result.error();
      Planes expected = reference(*model, input);
      ASSERT_EQ(result->channels, expected.channels);
      ASSERT_EQ(result->width, expected.width);
      ASSERT_EQ(result->height, expected.height);
      EXPECT_LT(largestDifference(*result, expected),
                allowedDifference(GetParam(), expected, 1e-4f))
          << size.width << "×" << size.height;
    }
  }
}

TEST_P(NetworkOn, ReportsItsProgressAfterEachConvolution) {
  auto model = readModel(smallModel, weightsFor(smallModel, 21));
  ASSERT_TRUE(model) << model.error();
  Planes input = randomInput(*model, 7, 6, 1);
  auto network = networkFor(std::move(*model));
  ASSERT_TRUE(network) << network.error();
  std::vector<double> shares;
  ASSERT_TRUE(network->run(input, [&](double done) { shares.push_back(done); }));
  // Four convolutions; the last works on four times the pixels of the others.
  ASSERT_EQ(shares.size(), 4u);
  EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end()));
  EXPECT_GT(shares[0], 0);
  EXPECT_LT(shares[2], 0.99);
  EXPECT_DOUBLE_EQ(shares[3], 1);
}

TEST_P(NetworkOn, RefusesAnInputOfOtherChannelsOrNoPixels) {
  auto model = readModel(smallModel, weightsFor(smallModel, 21));
  ASSERT_TRUE(model) << model.error();
  auto network = networkFor(std::move(*model));
  ASSERT_TRUE(network) << network.error();
  auto four = network->run(Planes(4, 8, 8));
  ASSERT_FALSE(four);
  EXPECT_NE(four.error().find("3 channels"), std::string::npos) << four.error();
  EXPECT_FALSE(network->run(Planes(3, 0, 8)));
}

// The dense blocks' concatenations made where their inputs are written, but
// for each residual's input, which its sum reads after three blocks: placed
// in the first block's concatenation it would keep that buffer of 192
// channels alive beside the next block's, so it is copied there. Each
// block's sum is written over its input's buffer as it dies, and the
// trunk's own residual is made again from the picture at its end, so the
// trunk holds at once, per pixel, one block's concatenation (192 channels),
// its last convolution's result and the residual's input (64 each), and
// the picture (3).
TEST_P(NetworkOn, PlansTheInstalledModelsTrunkInFewBuffers) {
  std::filesystem::path models = installedModels();
  if (models.empty()) GTEST_SKIP() << "the GPU engine's model is not installed";
  auto model = loadModel(models, "realesrgan-x4plus");
  ASSERT_TRUE(model) << model.error();
  auto network = networkFor(*model);
  ASSERT_TRUE(network) << network.error();
  Network::Concatenations counted = network->concatenations();
  EXPECT_EQ(counted.total, 276);
  EXPECT_EQ(counted.copiedInputs, 23);
  EXPECT_EQ(counted.views, 23 * 3 * 3);

  auto stages = splitAtEnlargement(*model);
  ASSERT_TRUE(stages) << stages.error();
  auto trunk = networkFor(stages->trunk);
  ASSERT_TRUE(trunk) << trunk.error();
  EXPECT_EQ(trunk->peakFloatsPerPixel(), 192 + 2 * 64 + 3);

  // The count sees copies where there are some.
  auto copying = readModel(concatModel, weightsFor(concatModel, 21));
  ASSERT_TRUE(copying) << copying.error();
  auto copied = networkFor(*copying);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_GT(copied->concatenations().copiedInputs, 0);
}

TEST_P(NetworkOn, AgreesWithThePlainReferenceOnTheInstalledModel) {
  std::filesystem::path models = installedModels();
  if (models.empty()) GTEST_SKIP() << "the GPU engine's model is not installed";
  auto model = loadModel(models, x4plus.name);
  ASSERT_TRUE(model) << model.error();
  auto network = networkFor(*model);
  ASSERT_TRUE(network) << network.error();
  Planes picture = randomInput(*model, 6, 5, 3);
  auto result = network->run(picture);
  ASSERT_TRUE(result) << result.error();
  Planes expected = reference(*model, picture);
  float allowed = allowedDifference(GetParam(), expected, 1e-3f);
  EXPECT_LT(largestDifference(*result, expected), allowed);
  // Runs of other sizes in between leave the next run of this size as it was.
  for (int side : {40, 17}) ASSERT_TRUE(network->run(randomInput(*model, side, side, 4)));
  auto again = network->run(picture);
  ASSERT_TRUE(again) << again.error();
  EXPECT_LT(largestDifference(*again, expected), allowed);
}

INSTANTIATE_TEST_SUITE_P(Libraries, NetworkOn, testing::ValuesIn(librariesOfThisBuild()),
                         [](const auto& row) {
                           switch (row.param) {
                             case ConvolutionLibrary::onednn:
                               return "oneDNN";
                             case ConvolutionLibrary::onednnBf16:
                               return "oneDNNInBf16";
                             case ConvolutionLibrary::eigen:
                               return "Eigen";
                             case ConvolutionLibrary::eigenBaseline:
                               return "EigenWithoutAvx2";
                           }
                           return "unknown";
                         });

}  // namespace
