// The model reader: a small hand-made model read back layer by layer, every
// kind of malformed description refused with an error that says what is
// wrong, every truncation of the weights refused, and the installed model
// of the GPU engine read whole.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>
#include <string>

#include "cpu_engine/model/model.h"
#include "cpu_engine/model_files.h"

namespace {

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ModelReader, ReadsEveryLayerKindWithItsShapes) {
  std::string bin = weightsFor(smallModel, 1);
  auto model = readModel(smallModel, bin);
  ASSERT_TRUE(model) << model.error();
  ASSERT_EQ(model->layers.size(), 11u);
  std::vector<LayerKind> kinds;
  for (const Layer& layer : model->layers) kinds.push_back(layer.kind);
  using K = LayerKind;
  EXPECT_EQ(kinds, (std::vector<K>{K::input, K::convolution, K::split, K::convolution, K::concat,
                                   K::convolution, K::weightedSum, K::split, K::add, K::nearest,
                                   K::convolution}));
  EXPECT_EQ(model->scale, 2);
  EXPECT_EQ(model->blobNames[model->input], "data");
  EXPECT_EQ(model->blobNames[model->output], "out");
  const Layer& merge = model->layers[5];
  EXPECT_EQ(merge.inChannels, 24);  // 16 + 8 from the concatenation
  EXPECT_EQ(merge.outChannels, 16);
  EXPECT_FALSE(merge.leaky);
  EXPECT_EQ(merge.weights.size(), 16u * 24 * 9);
  const Layer& dense = model->layers[3];
  EXPECT_TRUE(dense.leaky);
  EXPECT_FLOAT_EQ(dense.slope, 0.1f);
  EXPECT_EQ(model->layers[6].coefficients, (std::vector<float>{0.2f, 1.f}));
  EXPECT_EQ(model->layers[9].factor, 2);
  EXPECT_EQ(model->blobScale[model->output], 2);
}

TEST(ModelReader, DecodesHalfPrecisionWeightsExactly) {
  // One convolution 3 → 3 whose first weights are chosen bit patterns.
  const char param[] =
      "7767517\n2 2\nInput in 0 1 data\n"
      "Convolution only 1 1 data out 0=3 1=3 4=1 5=1 6=81\n";
  std::string bin = weightsFor(param, 2);
  const std::map<std::uint16_t, float> halves = {
      {0x3c00, 1.f},  {0xc000, -2.f},    {0x3555, 0.333251953125f}, {0x0001, 0x1p-24f},
      {0x8000, -0.f}, {0x7bff, 65504.f}, {0x0400, 0x1p-14f},        {0x03ff, 0x3ffp-24f},
  };
  std::size_t at = 4;
  for (auto [bits, value] : halves) {
    bin[at] = static_cast<char>(bits & 0xff);
    bin[at + 1] = static_cast<char>(bits >> 8);
    at += 2;
  }
  // The first bias, right after the 81 weights and their padding to four bytes.
  std::uint32_t bias = std::bit_cast<std::uint32_t>(-1.25f);
  for (int i = 0; i < 4; ++i) bin[4 + 164 + i] = static_cast<char>(bias >> (8 * i));
  auto model = readModel(param, bin);
  ASSERT_TRUE(model) << model.error();
  const Layer& layer = model->layers[1];
  std::size_t i = 0;
  for (auto [bits, value] : halves) {
    EXPECT_EQ(layer.weights[i], value) << std::hex << bits;
    EXPECT_EQ(std::signbit(layer.weights[i]), std::signbit(value)) << std::hex << bits;
    ++i;
  }
  EXPECT_EQ(layer.bias[0], -1.25f);
}

struct BadDescription {
  std::string name;
  std::string from, to;  // the change to the small model
  std::string error;     // a part of the error text
  std::string counts;    // the layer and blob counts in place of "11 14", if given
};
void PrintTo(const BadDescription& bad, std::ostream* out) {
  *out << bad.name;
}

class RefusedDescriptions : public testing::TestWithParam<BadDescription> {};

TEST_P(RefusedDescriptions, NameWhatIsWrong) {
  const BadDescription& bad = GetParam();
  std::string param = replaced(smallModel, bad.from, bad.to);
  if (!bad.counts.empty()) param = replaced(param, "11 14", bad.counts);
  auto model = readModel(param, weightsFor(param, 3));
  ASSERT_FALSE(model);
  EXPECT_NE(model.error().find(bad.error), std::string::npos) << model.error();
}

const BadDescription badDescriptions[] = {
    {"magic", "7767517", "7767518", "magic number", ""},
    {"counts", "11 14", "11", "counts", ""},
    {"fewer_layers_than_listed", "11 14", "12 14", "11 layers of 12", ""},
    {"more_layers_than_listed", "11 14", "10 13", "more layers than listed", ""},
    {"fewer_blobs_than_listed", "11 14", "11 15", "fewer blobs", ""},
    {"unknown_type", "Interp           twice", "Pooling          twice", "Pooling is not supported",
     ""},
    {"used_before_made", "Concat           join   2 1 a1 b ab",
     "Concat           join   2 1 a1 c ab", "blob c is used before it is made", ""},
    {"used_twice", "Concat           join   2 1 a1 b ab", "Concat           join   2 1 a0 b ab",
     "blob a0 is used twice", ""},
    {"made_twice", "1 1 f out", "1 1 f e", "blob e is made twice", ""},
    {"blob_count_beyond_line", "Split            fork2  1 2 d d0 d1",
     "Split            fork2  1 4 d d0 d1", "malformed blob counts", ""},
    {"kernel_5", "0=16 1=3 4=1 5=1 6=3456", "0=16 1=5 4=1 5=1 6=3456", "parameter 1=5", ""},
    {"stride_2", "0=16 1=3 4=1 5=1 6=3456", "0=16 1=3 3=2 4=1 5=1 6=3456", "parameter 3=2", ""},
    {"dilation_2", "0=16 1=3 4=1 5=1 6=3456", "0=16 1=3 2=2 4=1 5=1 6=3456", "parameter 2=2", ""},
    {"no_padding", "0=16 1=3 4=1 5=1 6=3456", "0=16 1=3 5=1 6=3456", "parameter 4 is missing", ""},
    {"no_bias", "0=16 1=3 4=1 5=1 6=3456", "0=16 1=3 4=1 6=3456", "parameter 5 is missing", ""},
    {"weight_count", "0=16 1=3 4=1 5=1 6=3456", "0=16 1=3 4=1 5=1 6=3455",
     "weight count 3455 does not fit 24 input channels", ""},
    {"quantised", "0=16 1=3 4=1 5=1 6=3456", "0=16 1=3 4=1 5=1 6=3456 8=1", "parameter 8=1", ""},
    {"plain_relu", "6=1152 9=2 -23310=1,1.000000e-01", "6=1152 9=1", "only leaky ReLU", ""},
    {"two_slopes", "-23310=1,1.000000e-01", "-23310=2,1.000000e-01,2.0", "one slope", ""},
    {"array_count", "-23310=1,1.000000e-01", "-23310=2,1.000000e-01", "array count", ""},
    {"unknown_key", "0=16 1=3 4=1 5=1 6=3456", "0=16 1=3 4=1 5=1 6=3456 7=1",
     "parameter 7 is not supported", ""},
    {"key_twice", "0=16 1=3 4=1 5=1 6=3456", "0=16 1=3 4=1 5=1 6=3456 6=3456", "given twice", ""},
    {"product", "d 0=1 -23301", "d 0=0 -23301", "parameter 0=0", ""},
    {"coefficients", "-23301=2,2.000000e-01,1.000000e+00", "-23301=1,2.000000e-01",
     "one coefficient per input", ""},
    {"not_a_number", "-23301=2,2.000000e-01,1.000000e+00", "-23301=2,2.000000e-01,nan",
     "not a number", ""},
    {"subtraction", "BinaryOp         plus   2 1 d0 d1 e",
     "BinaryOp         plus   2 1 d0 d1 e 0=1", "parameter 0=1", ""},
    {"bilinear", "0=1 1=2.000000e+00 2=2.000000e+00", "0=2 1=2.000000e+00 2=2.000000e+00",
     "parameter 0=2", ""},
    {"fractional_factor", "0=1 1=2.000000e+00 2=2.000000e+00", "0=1 1=1.5 2=1.5", "whole factor",
     ""},
    {"uneven_factor", "0=1 1=2.000000e+00 2=2.000000e+00", "0=1 1=2 2=4", "whole factor", ""},
    {"concat_axis", "Concat           join   2 1 a1 b ab",
     "Concat           join   2 1 a1 b ab 0=1", "parameter 0=1", ""},
    {"add_of_different_sizes",
     "BinaryOp         plus   2 1 d0 d1 e\n"
     "Interp           twice  1 1 e f 0=1 1=2.000000e+00 2=2.000000e+00\n",
     "Interp           twice  1 1 d1 e 0=1 1=2.000000e+00 2=2.000000e+00\n"
     "BinaryOp         plus   2 1 d0 e f\n",
     "different sizes", ""},
    {"result_channels", "1 1 f out 0=3 1=3 4=1 5=1 6=432", "1 1 f out 0=4 1=3 4=1 5=1 6=576",
     "result does not have 3 channels", ""},
    {"two_results", "Concat           join   2 1 a1 b ab", "Concat           join   1 1 a1 ab",
     "more than one result blob", ""},
    {"no_input_channels", "Input            in     0 1 data", "Input in 0 1 data 2=0",
     "parameter 2=0", ""},
    {"input_channels_unlike_weights", "Input            in     0 1 data", "Input in 0 1 data 2=4",
     "does not fit 4 input channels", ""},
    {"second_input", "Input            in     0 1 data\n",
     "Input            in     0 1 data\nInput in2 0 1 data2\n", "a second input layer", "12 15"},
    {"blob_used_by_nothing_listed", "Split            fork2  1 2 d d0 d1",
     "Split            fork2  1 3 d d0 d1 dx", "more blobs than listed", ""},
};
INSTANTIATE_TEST_SUITE_P(Table, RefusedDescriptions, testing::ValuesIn(badDescriptions),
                         [](const auto& row) { return row.param.name; });

TEST(ModelReader, TakesAnInputOfFeaturesAsWellAsAPicture) {
  // A part of a network: 16 features in, where the first convolution says so.
  std::string param = replaced(
      replaced(smallModel, "Input            in     0 1 data", "Input in 0 1 data 0=0 1=0 2=16"),
      "0=16 1=3 4=1 5=1 6=432", "0=16 1=3 4=1 5=1 6=2304");
  auto model = readModel(param, weightsFor(param, 6));
  ASSERT_TRUE(model) << model.error();
  EXPECT_EQ(model->blobChannels[model->input], 16);
  EXPECT_EQ(model->layers[1].inChannels, 16);
}

TEST(ModelReader, RefusesEveryTruncationAndAnyExtraByte) {
  std::string bin = weightsFor(smallModel, 4);
  ASSERT_TRUE(readModel(smallModel, bin));
  for (std::size_t length = 0; length < bin.size(); ++length) {
    auto model = readModel(smallModel, std::string_view(bin).substr(0, length));
    ASSERT_FALSE(model) << length;
    EXPECT_NE(model.error().find("the file ends early"), std::string::npos) << model.error();
  }
  auto longer = readModel(smallModel, bin + '\0');
  ASSERT_FALSE(longer);
  EXPECT_NE(longer.error().find("1 bytes after"), std::string::npos) << longer.error();
}

TEST(ModelReader, RefusesOtherWeightFormatsAndNonNumbers) {
  std::string bin = weightsFor(smallModel, 5);
  std::string fp32 = bin;
  fp32.replace(0, 4, std::string(4, '\0'));
  auto tagged = readModel(smallModel, fp32);
  ASSERT_FALSE(tagged);
  EXPECT_NE(tagged.error().find("only half-precision"), std::string::npos) << tagged.error();
  std::string infinite = bin;
  infinite[4] = '\x00';
  infinite[5] = '\x7c';  // +infinity
  auto weights = readModel(smallModel, infinite);
  ASSERT_FALSE(weights);
  EXPECT_NE(weights.error().find("not a finite number"), std::string::npos) << weights.error();
}

TEST(ModelReader, ReadsTheInstalledModelWhole) {
  std::filesystem::path models = installedModels();
  if (models.empty()) GTEST_SKIP() << "the GPU engine's model is not installed";
  auto model = loadModel(models, "realesrgan-x4plus");
  ASSERT_TRUE(model) << model.error();
  std::map<LayerKind, int> counts;
  for (const Layer& layer : model->layers) ++counts[layer.kind];
  EXPECT_EQ(model->layers.size(), 999u);
  EXPECT_EQ(counts[LayerKind::convolution], 351);
  EXPECT_EQ(counts[LayerKind::split], 276);
  EXPECT_EQ(counts[LayerKind::concat], 276);
  EXPECT_EQ(counts[LayerKind::weightedSum], 92);
  EXPECT_EQ(counts[LayerKind::add], 1);
  EXPECT_EQ(counts[LayerKind::nearest], 2);
  EXPECT_EQ(model->scale, 4);
  EXPECT_EQ(model->blobChannels[model->output], 3);
}

TEST(ModelReader, LoadingFailsWithTheSystemsCode) {
  auto model = loadModel(std::filesystem::path("no-such-folder"), "realesrgan-x4plus");
  ASSERT_FALSE(model);
  EXPECT_TRUE(model.errorCode()) << model.error();
}

}  // namespace
