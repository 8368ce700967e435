// Our Winograd convolution against a plain direct one in double precision,
// layer by layer: the shapes it takes in the model, sizes that are not
// multiples of a tile (so the last tiles hang over the border), a single
// pixel, runs of tiles that break inside a row of tiles, each layout of the
// libraries (channels side by side in groups of 1, 8 and 16), each copy of
// the kernels this CPU can run and each matrix product of the build; alone
// and with a tensor summed into its result.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "cpu_engine/model_files.h"
#include "cpu_engine/network/network.h"
#include "cpu_engine/network/winograd.h"
#include "cpu_engine/program/agreement.h"
#include "photo/upright.h"

namespace {

Layer randomConvolution(int in, int out, bool leaky, std::mt19937& random) {
  // Weights of the size a trained network has, inputs and biases of order one.
  std::uniform_real_distribution<float> weight(-0.1f, 0.1f), bias(-0.5f, 0.5f);
  Layer layer;
  layer.kind = LayerKind::convolution;
  layer.inChannels = in;
  layer.outChannels = out;
  layer.weights.resize(std::size_t(in) * out * 9);
  layer.bias.resize(out);
  for (float& w : layer.weights) w = weight(random);
  for (float& b : layer.bias) b = bias(random);
  layer.leaky = leaky;
  layer.slope = 0.2f;
  return layer;
}

std::size_t indexOf(int group, int channels, int width, int height, int c, int x, int y) {
  int g = channels % group == 0 ? group : 1;
  return ((std::size_t(c / g) * height + y) * width + x) * g + c % g;
}

// The convolution of planes (channel after channel), in double precision.
std::vector<double> direct(const Layer& layer, const std::vector<float>& in, int width,
                           int height) {
  std::vector<double> out(std::size_t(layer.outChannels) * width * height);
  for (int o = 0; o < layer.outChannels; ++o)
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        double sum = layer.bias[o];
        for (int c = 0; c < layer.inChannels; ++c)
          for (int ky = 0; ky < 3; ++ky)
            for (int kx = 0; kx < 3; ++kx) {
              int sx = x + kx - 1, sy = y + ky - 1;
              if (sx < 0 || sy < 0 || sx >= width || sy >= height) continue;
              sum +=
                  double(
                      layer.weights[((std::size_t(o) * layer.inChannels + c) * 3 + ky) * 3 + kx]) *
                  in[(std::size_t(c) * height + sy) * width + sx];
            }
        if (layer.leaky && sum < 0) sum *= layer.slope;
        out[(std::size_t(o) * height + y) * width + x] = sum;
      }
  return out;
}

// A library that only names its layout: every convolution that reaches it fails.
class LayoutOnly final : public Convolutions {
 public:
  explicit LayoutOnly(int group) : group_(group) {}
  int group() const override { return group_; }
  Result<void> convolve(int, const Layer&, const Tensor&, const Tensor&) override {
    return Error{"the direct convolution ran"};
  }

 private:
  int group_;
};

struct Variant {
  Instructions instructions;
  Multiply multiply;
};

std::vector<Variant> variantsOfThisCpu() {
  std::vector<Variant> variants;
  for (Instructions set : {Instructions::baseline, Instructions::avx2, Instructions::avx512})
    if (set <= widestInstructions()) variants.push_back({set, nullptr});
#ifndef _WIN32
  variants.push_back({widestInstructions(), onednnMultiply});
#endif
  return variants;
}

TEST(Winograd, AgreesWithTheDirectConvolutionOnEveryShapeSizeAndLayout) {
  struct Shape {
    int in, out;
    bool leaky;
  };
  const Shape shapes[] = {{64, 32, true},
                          {96, 32, true},
                          {128, 32, true},
                          {160, 32, true},
                          {192, 64, false},
                          {64, 64, false},
                          {8, 3, false},
                          // groups in, planes out: the tail's last convolution
                          {64, 3, false}};
  struct Size {
    int width, height;
  };
  const Size sizes[] = {{1, 1}, {3, 5}, {17, 9}, {8, 12}, {30, 33}};
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-1.f, 1.f);
  for (Shape shape : shapes) {
    Layer layer = randomConvolution(shape.in, shape.out, shape.leaky, random);
    for (Size size : sizes) {
      std::vector<float> planes(std::size_t(shape.in) * size.width * size.height);
      for (float& v : planes) v = value(random);
      std::vector<double> expected = direct(layer, planes, size.width, size.height);
      // The largest term of any sum: the bound scales with it.
      double scale = 0;
      for (float w : layer.weights) scale = std::max(scale, std::abs(double(w)));
      scale *= 9 * shape.in;
      for (int group : {1, 8, 16}) {
        auto layout = [&](int channels) { return channels % group == 0 ? group : 1; };
        std::vector<float> input(planes.size());
        for (int c = 0; c < shape.in; ++c)
          for (int y = 0; y < size.height; ++y)
            for (int x = 0; x < size.width; ++x)
              input[indexOf(group, shape.in, size.width, size.height, c, x, y)] =
                  planes[(std::size_t(c) * size.height + y) * size.width + x];
        for (Variant variant : variantsOfThisCpu())
          for (int tilesPerRun : {5, 96}) {
            SCOPED_TRACE(testing::Message()
                         << shape.in << "→" << shape.out << ", " << size.width << "×" << size.height
                         << ", group " << group << ", " << nameOf(variant.instructions)
                         << (variant.multiply ? " oneDNN" : "") << ", runs of " << tilesPerRun);
            auto winograd = withWinograd(std::make_unique<LayoutOnly>(group),
                                         {[](const Layer&) { return true; }, variant.multiply,
                                          variant.instructions, tilesPerRun});
            ASSERT_EQ(winograd->group(), group);
            // Filled with a marker, so that a pixel left unwritten shows.
            std::vector<float> output(expected.size(), 1e30f);
            Tensor from{input.data(), shape.in, size.width, size.height, layout(shape.in)};
            Tensor to{output.data(), shape.out, size.width, size.height, layout(shape.out)};
            // The largest difference from the direct result times `times`, plus `addend`.
            auto largestApart = [&](double times, const std::vector<float>* addend) {
              double largest = 0;
              for (int o = 0; o < shape.out; ++o)
                for (int y = 0; y < size.height; ++y)
                  for (int x = 0; x < size.width; ++x) {
                    std::size_t at = indexOf(group, shape.out, size.width, size.height, o, x, y);
                    double want =
                        times * expected[(std::size_t(o) * size.height + y) * size.width + x] +
                        (addend != nullptr ? (*addend)[at] : 0.0);
                    largest = std::max(largest, std::abs(output[at] - want));
                  }
              return largest;
            };
            auto done = winograd->convolve(0, layer, from, to);
            ASSERT_TRUE(done) << done.error();
            // fp32 rounding of sums of up to 1,728 terms, through the transforms.
            EXPECT_LT(largestApart(1, nullptr), 2e-6 * scale);
            // With a tensor summed in as the result is written, as a dense block's residual.
            std::vector<float> addend(output.size());
            for (float& v : addend) v = value(random);
            std::fill(output.begin(), output.end(), 1e30f);
            Tensor more{addend.data(), shape.out, size.width, size.height, layout(shape.out)};
            auto summed = winograd->convolveAndAdd(0, layer, from, to, {more, 0.2f, 1.f});
            ASSERT_TRUE(summed) << summed.error();
            EXPECT_LT(largestApart(0.2, &addend), 2e-6 * scale);
          }
      }
    }
  }
}

// Only the layers it takes: the others go to the library, with its errors.
TEST(Winograd, LeavesTheLayersItDoesNotTakeToTheLibrary) {
  std::mt19937 random(3);
  Layer taken = randomConvolution(64, 32, true, random);
  Layer left = randomConvolution(3, 64, true, random);
  auto winograd = withWinograd(std::make_unique<LayoutOnly>(8),
                               {[](const Layer& layer) { return layer.inChannels == 64; }});
  std::vector<float> input(64 * 5 * 5, 0.5f), output(64 * 5 * 5);
  EXPECT_TRUE(
      winograd->convolve(0, taken, {input.data(), 64, 5, 5, 8}, {output.data(), 32, 5, 5, 8}));
  auto refused =
      winograd->convolve(1, left, {input.data(), 3, 5, 5, 1}, {output.data(), 64, 5, 5, 8});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the direct convolution ran");
}

// The network's result as the engine writes it: 8 bits, rounded.
Picture8 asPicture8(const Planes& planes) {
  Picture8 picture{planes.width, planes.height, 3, {}};
  for (int y = 0; y < planes.height; ++y)
    for (int x = 0; x < planes.width; ++x)
      for (int c = 0; c < 3; ++c)
        picture.bytes.push_back(static_cast<unsigned char>(
            std::lround(std::clamp(planes.at(c, x, y), 0.f, 1.f) * 255)));
  return picture;
}

TEST(Winograd, KeepsTheWholeNetworkWithinAFewLevelsOfDirectOnARealPicture) {
  std::filesystem::path models = installedModels();
  if (models.empty()) GTEST_SKIP() << "the GPU engine's model is not installed";
  auto model = loadModel(models, "realesrgan-x4plus");
  ASSERT_TRUE(model) << model.error();
  auto icon = decodePhoto(APP_ICON_PNG);
  ASSERT_TRUE(icon) << icon.error();
  ASSERT_GE(icon->channels, 3);
  // The middle of the app's icon, with its edges and smooth shades.
  constexpr int side = 40, left = 100, top = 100;
  ASSERT_GE(icon->width, left + side);
  Planes picture(3, side, side);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x)
      for (int c = 0; c < 3; ++c)
        picture.at(c, x, y) =
            icon->pixels
                .get()[(std::size_t(top + y) * icon->width + left + x) * icon->channels + c] /
            255.f;
  auto direct = Network::create(*model, makeEigenConvolutions());
  ASSERT_TRUE(direct) << direct.error();
  auto expected = direct->run(picture);
  ASSERT_TRUE(expected) << expected.error();
  struct Case {
    const char* name;
    std::unique_ptr<Convolutions> convolutions;
  };
  auto everyDenseBlock = [](const Layer& layer) {
    return layer.outChannels == 32 || (layer.inChannels == 192 && layer.outChannels == 64);
  };
  auto engines = makeConvolutions(fastestLibrary());
  ASSERT_TRUE(engines) << engines.error();
  Case cases[] = {
      {"in every dense block, on Eigen", withWinograd(makeEigenConvolutions(), {everyDenseBlock})},
      {"where it pays on this CPU, as the engine runs", std::move(*engines)},
  };
  for (Case& each : cases) {
    SCOPED_TRACE(each.name);
    auto network = Network::create(*model, std::move(each.convolutions));
    ASSERT_TRUE(network) << network.error();
    auto result = network->run(picture);
    ASSERT_TRUE(result) << result.error();
    auto agreement = compareResults(asPicture8(*result), asPicture8(*expected));
    ASSERT_TRUE(agreement);
    EXPECT_EQ(agreement->pixels, side * 4 * side * 4);
    EXPECT_LE(agreement->share(), 0.001) << agreement->apart << " pixels apart";
    EXPECT_LE(agreement->worst, 8);
  }
}

}  // namespace
