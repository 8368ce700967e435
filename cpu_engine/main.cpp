// nalumir-cpu: our engine for machines without a GPU. It takes the GPU
// engine's command line, reads the same model files, writes the result PNG
// where -o says, prints one percentage line per network run on standard
// error (never 100 %), and exits with status 0 only when the whole result is
// written.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cpu_engine/arguments.h"
#include "cpu_engine/command_line.h"
#include "cpu_engine/model.h"
#include "cpu_engine/network.h"
#include "cpu_engine/threads.h"
#include "cpu_engine/upscale.h"
#include "photo/upright.h"
#include "platform/files.h"

namespace {

// The tile when -t 0 leaves it to us, and the overlap between tiles, both
// measured (bench/cpu-engine.sh). The network sees far: with 64 photo pixels
// around it and a mirrored margin beyond, a tile of 80 still has about 1 % of
// its pixels more than 2 levels from the whole photo's result (the worst 9),
// with 48 about 4 % (the worst 14), with 32 a third.
constexpr int defaultTile = 128;
constexpr int tileOverlap = 64;
// Around the window, as around a photo in the GPU engine, this many mirrored pixels.
constexpr int edgeMargin = 10;

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

// The photo as 8-bit RGB, or RGBA where it has transparency.
Picture8 plainPicture(const DecodedPhoto& decoded) {
  Picture8 picture;
  picture.width = decoded.width;
  picture.height = decoded.height;
  int stored = decoded.channels;
  picture.channels = stored == 2 || stored == 4 ? 4 : 3;
  bool gray = stored <= 2;
  std::size_t pixels = std::size_t(decoded.width) * decoded.height;
  picture.bytes.resize(pixels * picture.channels);
  const unsigned char* from = decoded.pixels.get();
  unsigned char* to = picture.bytes.data();
  for (std::size_t i = 0; i < pixels; ++i, from += stored, to += picture.channels) {
    to[0] = from[0];
    to[1] = from[gray ? 0 : 1];
    to[2] = from[gray ? 0 : 2];
    if (picture.channels == 4) to[3] = from[stored - 1];
  }
  return picture;
}

void printProgress(int done, int total) {
  std::fprintf(stderr, "%.2f%%\n", 100.0 * done / total);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  shareTheMachine(argv);
  std::vector<std::string> items = programArguments(argc, argv);
  auto arguments = parseArguments(items);
  if (!arguments) {
    std::fprintf(stderr, "%s\n%s", arguments.error().c_str(), usage);
    return 2;
  }
  auto model = loadModel(arguments->models, arguments->model);
  if (!model) return fail(model.error());
  if (model->scale != arguments->scale)
    return fail("the model enlarges " + std::to_string(model->scale) + " times, not " +
                std::to_string(arguments->scale));
  auto network = Network::create(std::move(*model));
  if (!network) return fail(network.error());
  auto decoded = decodePhoto(arguments->input);
  if (!decoded) return fail(decoded.error());
  Picture8 photo = plainPicture(*decoded);
  decoded->pixels.reset();

  Tiling tiling{arguments->tile ? arguments->tile : defaultTile, tileOverlap, edgeMargin,
                arguments->tta};
  Upscaler upscaler(
      photo, network->scale(), tiling, [&](const Planes& tile) { return network->run(tile); },
      printProgress);
  int scale = network->scale();
  ImageSize size{static_cast<std::uint32_t>(photo.width * scale),
                 static_cast<std::uint32_t>(photo.height * scale)};
  std::size_t rowBytes = std::size_t(size.width) * photo.channels;
  std::optional<Error> failure;
  auto rows = [&](std::uint32_t y, unsigned char* to) {
    int row = static_cast<int>(y);
    if (!failure && row >= upscaler.bandTop() + upscaler.bandRows()) {
      if (auto band = upscaler.nextBand(); !band) failure = band.failure();
    }
    // After a failure the rest is written blank, and the file removed.
    if (failure) {
      std::memset(to, 0, rowBytes);
      return;
    }
    std::memcpy(to, upscaler.row(row), rowBytes);
  };
  auto written = writePng(arguments->output, size, photo.channels, rows);
  if (!written && !failure) failure = written.failure();
  if (failure) {
    std::error_code ignored;
    std::filesystem::remove(arguments->output, ignored);
    return fail(failure->text);
  }
  return 0;
}
