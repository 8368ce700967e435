// The engine's result with the trunk on each library of the build that it
// may take, its fast paths among them, against the result in fp32 (oneDNN's,
// which agrees with the plain reference in network_test): on pictures made
// to be hard for rounding (smooth ramps, where a level shows; hard edges;
// fine texture) through the installed model: at most 0.1 % of pixels more
// than agreementLevels apart and none more than 8 levels.

#include <gtest/gtest.h>

#include <cmath>

#include "cpu_engine/model_files.h"
#include "cpu_engine/network/staged_network.h"
#include "cpu_engine/program/agreement.h"
#include "cpu_engine/program/upscale.h"

namespace {

constexpr double mostApart = 0.001;
constexpr int worstAllowed = 8;

Picture8 pictureOf(int side, unsigned char (*value)(int x, int y, int c)) {
  Picture8 picture{side, side, 3, {}};
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x)
      for (int c = 0; c < 3; ++c) picture.bytes.push_back(value(x, y, c));
  return picture;
}

Picture8 upscaled(StagedNetwork& network, const Picture8& photo) {
  Upscaler upscaler(photo, tilingFor(0, false, photo, network.forTiles().scale), network.forTiles(),
                    [](double) {});
  Picture8 result{photo.width * 4, 0, photo.channels, {}};
  std::size_t rowBytes = std::size_t(result.width) * photo.channels;
  while (result.height < photo.height * 4) {
    auto band = upscaler.nextBand();
    EXPECT_TRUE(band) << band.error();
    if (!band) break;
    for (int y = upscaler.bandTop(); y < upscaler.bandTop() + upscaler.bandRows(); ++y)
      result.bytes.insert(result.bytes.end(), upscaler.row(y), upscaler.row(y) + rowBytes);
    result.height += upscaler.bandRows();
  }
  return result;
}

TEST(FastPaths, AgreeWithFp32OnTheInstalledModel) {
  std::filesystem::path models = installedModels();
  if (models.empty()) GTEST_SKIP() << "the GPU engine's model is not installed";
  auto model = loadModel(models, "realesrgan-x4plus");
  ASSERT_TRUE(model) << model.error();
  struct Case {
    const char* name;
    Picture8 picture;
  };
  constexpr int side = 40;
  const Case pictures[] = {
      {"smooth ramps",
       pictureOf(side, [](int x, int y,
                          int c) { return static_cast<unsigned char>(60 + 2 * x + y + 30 * c); })},
      {"hard edges",
       pictureOf(side,
                 [](int x, int y, int c) {
                   bool inside = (x / 7 + y / 5) % 2 == 0 || std::hypot(x - 20, y - 20) < 9;
                   return static_cast<unsigned char>(inside ? 230 - 40 * c : 20 + 25 * c);
                 })},
      {"fine texture", pictureOf(side,
                                 [](int x, int y, int c) {
                                   unsigned hash = (unsigned(x) * 73856093u) ^
                                                   (unsigned(y) * 19349663u) ^ (c * 83492791u);
                                   return static_cast<unsigned char>(96 + (hash >> 26) +
                                                                     40 * std::sin(x * 0.4));
                                 })},
  };
  auto reference = StagedNetwork::create(*model, fastestLibrary());
  ASSERT_TRUE(reference) << reference.error();
  for (ConvolutionLibrary library : librariesOfThisBuild()) {
    if (library == fastestLibrary()) continue;
    // bf16 puts 0.2 % of these pictures' pixels more than 2 levels off (worst
    // 5): the engine does not take it, the bench measures it.
    if (library == ConvolutionLibrary::onednnBf16 && trunkLibrary() != library) continue;
    // Eigen with AVX2 or AVX-512 runs the engine where oneDNN is not built
    // (Windows); beside oneDNN, network_test holds it to the plain reference,
    // and here it would double the time under the sanitizers.
    if (library == ConvolutionLibrary::eigen && trunkLibrary() != library) continue;
    SCOPED_TRACE(nameOf(library));
    auto network = StagedNetwork::create(*model, library);
    ASSERT_TRUE(network) << network.error();
    for (const Case& each : pictures) {
      SCOPED_TRACE(each.name);
      auto agreement =
          compareResults(upscaled(*network, each.picture), upscaled(*reference, each.picture));
      ASSERT_TRUE(agreement);
      EXPECT_LE(agreement->share(), mostApart) << agreement->apart << " pixels apart";
      EXPECT_LE(agreement->worst, worstAllowed);
    }
  }
}

}  // namespace
