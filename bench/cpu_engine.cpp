// Our CPU engine's tiles (bench/cpu-engine.sh runs it): how far a tile's
// result stands from the whole photo's, by the overlap the tile is given,
// so that the overlap can be chosen at which seams vanish; and the
// network's speed per processed pixel with the share of the machine's peak.
// The tile is the photo's middle third, so that an overlap up to a third of
// the photo stays within it; its result is compared with the same part of
// the photo run as one tile.
// With "side", it runs our engine and the GPU engine (on whatever Vulkan
// device the machine has) on the same photo instead, each with the command
// line the tool writes, under /usr/bin/time: seconds per input megapixel,
// the ratio, peak memory, and how far the results stand apart.
// Usage: cpu-engine-bench MODELS PHOTO.png PEAK_GFLOPS OVERLAP...
//        cpu-engine-bench side APP_FOLDER PHOTO.png OUR_ENGINE

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "cpu_engine/agreement.h"
#include "cpu_engine/model.h"
#include "cpu_engine/network.h"
#include "cpu_engine/upscale.h"
#include "jobs/engine.h"
#include "photo/upright.h"
#include "platform/process.h"

namespace {

// Multiply-adds per pixel of the picture, over every convolution at its scale.
double multiplyAdds(const Model& model) {
  double total = 0;
  for (const Layer& layer : model.layers) {
    if (layer.kind != LayerKind::convolution) continue;
    double scale = model.blobScale[layer.inputs[0]];
    total += 9.0 * layer.inChannels * layer.outChannels * scale * scale;
  }
  return total;
}

struct Run {
  Picture8 result;
  double seconds = 0;
  double pixels = 0;  // picture pixels the network processed
};

Run upscaleWith(Network& network, const Picture8& photo, Tiling tiling) {
  Run run;
  int scale = network.scale();
  Upscaler upscaler(
      photo, scale, tiling,
      [&](const Planes& tile) {
        run.pixels += double(tile.width) * tile.height;
        return network.run(tile);
      },
      [](int, int) {});
  run.result = {photo.width * scale, photo.height * scale, 3, {}};
  auto started = std::chrono::steady_clock::now();
  for (int rows = 0; rows < photo.height * scale;) {
    if (auto band = upscaler.nextBand(); !band) {
      std::fprintf(stderr, "%s\n", band.error().c_str());
      std::exit(1);
    }
    for (int y = rows; y < rows + upscaler.bandRows(); ++y)
      run.result.bytes.insert(run.result.bytes.end(), upscaler.row(y),
                              upscaler.row(y) + std::size_t(run.result.width) * 3);
    rows += upscaler.bandRows();
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return run;
}

Picture8 readResult(const std::filesystem::path& path) {
  auto decoded = decodePhoto(path);
  if (!decoded || decoded->channels < 3) return {};
  Picture8 picture{decoded->width, decoded->height, decoded->channels, {}};
  picture.bytes.assign(
      decoded->pixels.get(),
      decoded->pixels.get() + std::size_t(decoded->width) * decoded->height * decoded->channels);
  return picture;
}

struct Timed {
  double seconds = 0;
  double peakMegabytes = 0;
};

// One engine run under /usr/bin/time, which prints its figures last.
Timed timedRun(ProcessOptions command) {
  command.args.insert(command.args.begin(), {"-f", "figures %e %M", command.program});
  command.program = "/usr/bin/time";
  CollectedRun run = runCollecting(command, {});
  auto at = run.output.rfind("figures ");
  if (!run.exit || *run.exit != 0 || at == std::string::npos) {
    std::fprintf(stderr, "%s failed:\n%s\n", command.args[2].c_str(), run.output.c_str());
    std::exit(1);
  }
  Timed timed;
  std::sscanf(run.output.c_str() + at, "figures %lf %lf", &timed.seconds, &timed.peakMegabytes);
  timed.peakMegabytes /= 1024;
  return timed;
}

int sideBySide(const std::filesystem::path& app, const std::filesystem::path& photo,
               const std::string& ourEngine) {
  setAppDir(std::filesystem::absolute(app));
  auto scratch = TempDir::create("nalumir-bench-");
  if (!scratch) return std::fprintf(stderr, "%s\n", scratch.error().c_str()), 1;
  Picture8 input = readResult(photo);
  double megapixels = double(input.width) * input.height / 1e6;
  EngineJob job{photo, scratch->path() / "engine.png"};
  auto engine = engineCommand(job);
  job.output = scratch->path() / "ours.png";
  auto ours = engineCommand(job);
  if (!engine || !ours) return std::fprintf(stderr, "no engine command line\n"), 1;
  ours->program = ourEngine;
  Timed theirs = timedRun(*engine);
  Timed mine = timedRun(*ours);
  std::printf("photo %dx%d (%.4f MP)\n", input.width, input.height, megapixels);
  std::printf("  GPU engine: %8.2f s, %8.1f s per input MP, peak %6.0f MB\n", theirs.seconds,
              theirs.seconds / megapixels, theirs.peakMegabytes);
  std::printf("  our engine: %8.2f s, %8.1f s per input MP, peak %6.0f MB\n", mine.seconds,
              mine.seconds / megapixels, mine.peakMegabytes);
  std::printf("  ratio: ours is %.1f times as fast\n", theirs.seconds / mine.seconds);
  auto agreement = compareResults(readResult(scratch->path() / "ours.png"),
                                  readResult(scratch->path() / "engine.png"));
  if (!agreement) return std::fprintf(stderr, "results of different sizes\n"), 1;
  std::printf("  pixels more than %d levels apart: %.3f %%, the worst %d levels\n", agreementLevels,
              100 * agreement->share(), agreement->worst);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "side") return sideBySide(argv[2], argv[3], argv[4]);
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s MODELS PHOTO.png PEAK_GFLOPS OVERLAP...\n", argv[0]);
    return 2;
  }
  auto model = loadModel(argv[1], "realesrgan-x4plus");
  if (!model) return std::fprintf(stderr, "%s\n", model.error().c_str()), 1;
  double perPixel = multiplyAdds(*model);
  auto network = Network::create(std::move(*model));
  if (!network) return std::fprintf(stderr, "%s\n", network.error().c_str()), 1;
  auto decoded = decodePhoto(argv[2]);
  if (!decoded || decoded->channels != 3) return std::fprintf(stderr, "an RGB PNG, please\n"), 1;
  Picture8 photo{decoded->width,
                 decoded->height,
                 3,
                 {decoded->pixels.get(),
                  decoded->pixels.get() + std::size_t(decoded->width) * decoded->height * 3}};
  double peak = std::stod(argv[3]);
  int scale = network->scale();

  int whole = std::max(photo.width, photo.height);
  Run reference = upscaleWith(*network, photo, {whole, 0, 10, false});
  double rate = reference.pixels / reference.seconds;
  double gflops = 2 * perPixel * rate / 1e9;
  std::printf(
      "one tile of %dx%d: %.2f s, %.3f ms per processed pixel, %.1f GFLOP/s, %.0f %% of the "
      "peak %.0f\n",
      photo.width, photo.height, reference.seconds, 1000 / rate, gflops, 100 * gflops / peak, peak);

  // The middle third as one tile, with `overlap` photo pixels around it.
  int x0 = photo.width / 3, x1 = 2 * photo.width / 3;
  int y0 = photo.height / 3, y1 = 2 * photo.height / 3;
  std::printf(
      "a tile of %dx%d in the middle against the whole photo's result: pixels more than %d "
      "levels apart\n",
      x1 - x0, y1 - y0, agreementLevels);
  for (int i = 4; i < argc; ++i) {
    int overlap = std::min({std::stoi(argv[i]), x0, y0, photo.width - x1, photo.height - y1});
    Picture8 part{x1 - x0 + 2 * overlap, y1 - y0 + 2 * overlap, 3, {}};
    for (int y = y0 - overlap; y < y1 + overlap; ++y) {
      const unsigned char* row =
          photo.bytes.data() + (std::size_t(y) * photo.width + x0 - overlap) * 3;
      part.bytes.insert(part.bytes.end(), row, row + std::size_t(part.width) * 3);
    }
    // Run as one tile: the overlap is all it sees, then zeros, or first a
    // margin mirrored from the tile's window as at the photo's edges.
    for (int margin : {0, 10}) {
      Run tiled =
          upscaleWith(*network, part, {std::max(part.width, part.height), 0, margin, false});
      Picture8 mine{(x1 - x0) * scale, (y1 - y0) * scale, 3, {}}, theirs = mine;
      for (int y = 0; y < mine.height; ++y) {
        auto from = [&](const Picture8& picture, int x, int row) {
          return picture.bytes.data() + (std::size_t(row) * picture.width + x) * 3;
        };
        const unsigned char* a = from(tiled.result, overlap * scale, overlap * scale + y);
        const unsigned char* b = from(reference.result, x0 * scale, y0 * scale + y);
        mine.bytes.insert(mine.bytes.end(), a, a + std::size_t(mine.width) * 3);
        theirs.bytes.insert(theirs.bytes.end(), b, b + std::size_t(mine.width) * 3);
      }
      auto agreement = compareResults(mine, theirs);
      std::printf("  overlap %3d, %2d mirrored beyond: %6.3f %% apart, worst %3d levels; %.2f s\n",
                  overlap, margin, 100 * agreement->share(), agreement->worst, tiled.seconds);
    }
  }
  return 0;
}
