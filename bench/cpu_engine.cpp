// Our CPU engine's figures (bench/cpu-engine.sh runs it), one mode each:
//
//   peak                 the machine's peak: an FMA loop on every core this
//                        process may use (AVX-512 where there is, AVX2 where
//                        ONEDNN_MAX_CPU_ISA or DNNL_MAX_CPU_ISA says so)
//   seams MODELS PHOTO PEAK [TILE:OVERLAP...]
//                        the whole photo as one tile, then each tiling: the
//                        share of pixels more than 2 levels from the whole
//                        photo's result and the worst, the pixels the trunk
//                        and the tail were given per photo pixel, seconds per
//                        photo megapixel and the share of the peak; with
//                        DIFFERENCES=folder, a picture of each difference
//   band MODELS WIDTH HEIGHT TILE
//                        a photo of that size, only its first band of tiles
//                        done: seconds per megapixel and the peak memory
//   tiles MODELS WIDTH HEIGHT [TILE...]
//                        for a photo of that size, tiles of each side (0:
//                        the engine's own choice with this machine's free
//                        memory): the trunk's pixels per photo pixel and
//                        the modelled peak memory, nothing run
//   side APP_FOLDER PHOTO OUR_ENGINE
//                        our engine and the GPU engine (on whatever Vulkan
//                        device the machine has) on the same photo, each with
//                        the command line the tool writes, under
//                        /usr/bin/time: seconds per photo megapixel, the
//                        ratio, peak memory, and how far the results stand apart
//   work MODELS          the model's multiply-adds per photo pixel
//   compare A B          how far two results (PNGs) stand apart
//   trunk MODELS PHOTO LIBRARY REFERENCE
//                        the photo in tiles of 512 with the trunk on
//                        LIBRARY (onednn, onednn-bf16, eigen; with eigen the
//                        tail too, the whole network as the Windows build
//                        runs it): seconds, peak memory, and how far it
//                        stands from REFERENCE (a PNG)
//   mixes MODELS [PHOTO...]
//                        the trunk in bf16 for some of its convolutions and
//                        fp32 (with our Winograd where it pays) for the rest,
//                        for each mix below: how far the result stands from
//                        fp32 on the hard pictures and each photo, and the
//                        trunk's speed

#include <immintrin.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cpu_engine/model/model.h"
#include "cpu_engine/model/stages.h"
#include "cpu_engine/network/staged_network.h"
#include "cpu_engine/network/workers.h"
#include "cpu_engine/program/agreement.h"
#include "cpu_engine/program/upscale.h"
#include "engine_contract/engine_request.h"
#include "jobs/engine.h"
#include "photo/upright.h"
#include "platform/process.h"

namespace {

double secondsSince(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

double peakResidentMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024;
}

// --- The machine's peak -------------------------------------------------

// Ten independent chains of FMAs, so that each unit always has work.
constexpr long fmaRounds = 200'000'000;

// Written out, so that the chains stay in registers.
#define FMA_ROUND(fma)                                                            \
  a0 = fma(a0, b, c), a1 = fma(a1, b, c), a2 = fma(a2, b, c), a3 = fma(a3, b, c), \
  a4 = fma(a4, b, c), a5 = fma(a5, b, c), a6 = fma(a6, b, c), a7 = fma(a7, b, c), \
  a8 = fma(a8, b, c), a9 = fma(a9, b, c)

__attribute__((target("avx512f"))) double fmaLoop512() {
  __m512 b = _mm512_set1_ps(0.999f), c = _mm512_set1_ps(0.001f);
  // Each chain from its own start, or the compiler computes one for all.
  __m512 a0 = _mm512_set1_ps(1.0f), a1 = _mm512_set1_ps(1.1f), a2 = _mm512_set1_ps(1.2f),
         a3 = _mm512_set1_ps(1.3f), a4 = _mm512_set1_ps(1.4f), a5 = _mm512_set1_ps(1.5f),
         a6 = _mm512_set1_ps(1.6f), a7 = _mm512_set1_ps(1.7f), a8 = _mm512_set1_ps(1.8f),
         a9 = _mm512_set1_ps(1.9f);
  for (long i = 0; i < fmaRounds; ++i) FMA_ROUND(_mm512_fmadd_ps);
  __m512 sum = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)),
                             _mm512_add_ps(_mm512_add_ps(a4, a5), _mm512_add_ps(a6, a7)));
  sum = _mm512_add_ps(sum, _mm512_add_ps(a8, a9));
  alignas(64) float out[16];
  _mm512_store_ps(out, sum);
  return out[0] == 12345.f ? 1 : 0;
}

__attribute__((target("avx2,fma"))) double fmaLoop256() {
  __m256 b = _mm256_set1_ps(0.999f), c = _mm256_set1_ps(0.001f);
  __m256 a0 = _mm256_set1_ps(1.0f), a1 = _mm256_set1_ps(1.1f), a2 = _mm256_set1_ps(1.2f),
         a3 = _mm256_set1_ps(1.3f), a4 = _mm256_set1_ps(1.4f), a5 = _mm256_set1_ps(1.5f),
         a6 = _mm256_set1_ps(1.6f), a7 = _mm256_set1_ps(1.7f), a8 = _mm256_set1_ps(1.8f),
         a9 = _mm256_set1_ps(1.9f);
  for (long i = 0; i < fmaRounds; ++i) FMA_ROUND(_mm256_fmadd_ps);
  __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)),
                             _mm256_add_ps(_mm256_add_ps(a4, a5), _mm256_add_ps(a6, a7)));
  sum = _mm256_add_ps(sum, _mm256_add_ps(a8, a9));
  alignas(32) float out[8];
  _mm256_store_ps(out, sum);
  return out[0] == 12345.f ? 1 : 0;
}
#undef FMA_ROUND

bool limitedToAvx2() {
  for (const char* name : {"ONEDNN_MAX_CPU_ISA", "DNNL_MAX_CPU_ISA"}) {
    const char* value = std::getenv(name);
    if (value && std::strncmp(value, "AVX2", 4) == 0) return true;
  }
  return false;
}

int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

// GFLOP/s of FMA loops on every usable core at once.
double measurePeak(bool& wide) {
  wide = !limitedToAvx2() && __builtin_cpu_supports("avx512f");
  int cores = usableCores();
  std::atomic<double> sink{0};
  auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < cores; ++i)
    threads.emplace_back([&] { sink = sink + (wide ? fmaLoop512() : fmaLoop256()); });
  for (auto& thread : threads) thread.join();
  double seconds = secondsSince(started);
  double flops = 2.0 * fmaRounds * 10 * (wide ? 16 : 8) * cores;
  return flops / seconds / 1e9 + sink * 0;
}

int peak() {
  bool wide = false;
  double gflops = measurePeak(wide);
  std::printf("peak: %.0f GFLOP/s (%d cores, %s FMA)\n", gflops, usableCores(),
              wide ? "AVX-512" : "AVX2");
  return 0;
}

// --- Upscaling in the bench's own process -------------------------------

Picture8 readPicture(const std::filesystem::path& path) {
  auto decoded = decodePhoto(path);
  if (!decoded || decoded->channels < 3) return {};
  Picture8 picture{decoded->width, decoded->height, decoded->channels, {}};
  picture.bytes.assign(
      decoded->pixels.get(),
      decoded->pixels.get() + std::size_t(decoded->width) * decoded->height * decoded->channels);
  return picture;
}

struct Run {
  Picture8 result;
  double seconds = 0;
  double trunkPixels = 0, tailPixels = 0;
};

// The whole result, or only its first `bands` bands.
Run upscale(TileNetwork stages, const Picture8& photo, const Tiling& tiling, int bands = -1) {
  Run run;
  int scale = stages.scale;
  Upscaler upscaler(photo, tiling, std::move(stages), [](double) {});
  run.result = {photo.width * scale, 0, photo.channels, {}};
  std::size_t rowBytes = std::size_t(run.result.width) * photo.channels;
  auto started = std::chrono::steady_clock::now();
  while (run.result.height < photo.height * scale && bands-- != 0) {
    if (auto band = upscaler.nextBand(); !band) {
      std::fprintf(stderr, "%s\n", band.error().c_str());
      std::exit(1);
    }
    for (int y = upscaler.bandTop(); y < upscaler.bandTop() + upscaler.bandRows(); ++y)
      run.result.bytes.insert(run.result.bytes.end(), upscaler.row(y), upscaler.row(y) + rowBytes);
    run.result.height += upscaler.bandRows();
  }
  run.seconds = secondsSince(started);
  run.trunkPixels = upscaler.trunkPixels();
  run.tailPixels = upscaler.tailPixels();
  return run;
}

Run upscale(StagedNetwork& network, const Picture8& photo, const Tiling& tiling, int bands = -1) {
  return upscale(network.forTiles(), photo, tiling, bands);
}

Result<StagedNetwork> loadNetwork(const char* models, Model* modelOut = nullptr) {
  auto model = loadModel(models, x4plus.name);
  if (!model) return model.failure();
  if (modelOut) *modelOut = *model;
  return StagedNetwork::create(*model);
}

// |a - b| × 16 in every channel, to look at where tiles differ.
void writeDifference(const Picture8& a, const Picture8& b, const std::filesystem::path& path) {
  ImageSize size{static_cast<std::uint32_t>(a.width), static_cast<std::uint32_t>(a.height)};
  auto written = writePng(path, size, 3, [&](std::uint32_t y, unsigned char* to) {
    for (int x = 0; x < a.width; ++x)
      for (int c = 0; c < 3; ++c) {
        std::size_t at = (std::size_t(y) * a.width + x) * a.channels + c;
        to[x * 3 + c] =
            static_cast<unsigned char>(std::min(255, 16 * std::abs(a.bytes[at] - b.bytes[at])));
      }
  });
  if (!written) std::fprintf(stderr, "%s\n", written.error().c_str());
}

int seams(int argc, char** argv) {
  Model model;
  auto network = loadNetwork(argv[2], &model);
  if (!network) return std::fprintf(stderr, "%s\n", network.error().c_str()), 1;
  Picture8 photo = readPicture(argv[3]);
  if (photo.channels != 3) return std::fprintf(stderr, "an RGB PNG, please\n"), 1;
  double peak = std::stod(argv[4]);
  double perPixel = multiplyAdds(model);
  double megapixels = double(photo.width) * photo.height / 1e6;
  const char* differences = std::getenv("DIFFERENCES");

  int whole = std::max(photo.width, photo.height);
  Run reference = upscale(*network, photo, {whole, 0, 10, false});
  auto line = [&](const char* what, const Run& run) {
    double work = run.trunkPixels * perPixel;  // the tail's pieces weigh little
    double gflops = 2 * work / run.seconds / 1e9;
    std::printf("  %-22s trunk %.2f, tail %.2f px per photo px; %7.1f s per MP, %3.0f %% of peak",
                what, run.trunkPixels / (megapixels * 1e6), run.tailPixels / (megapixels * 1e6),
                run.seconds / megapixels, 100 * gflops / peak);
  };
  std::printf("photo %dx%d, the tiles against the whole photo as one tile\n", photo.width,
              photo.height);
  line("whole photo", reference);
  std::printf("\n");
  for (int i = 5; i < argc; ++i) {
    Tiling tiling = tilingFor(0, false, photo, network->forTiles().scale);
    if (std::sscanf(argv[i], "%d:%d", &tiling.tile, &tiling.overlap) != 2) return 2;
    Run tiled = upscale(*network, photo, tiling);
    auto agreement = compareResults(tiled.result, reference.result);
    char what[64];
    std::snprintf(what, sizeof what, "tile %d overlap %d", tiling.tile, tiling.overlap);
    line(what, tiled);
    std::printf("; %6.3f %% > %d levels, worst %3d\n", 100 * agreement->share(), agreementLevels,
                agreement->worst);
    if (differences)
      writeDifference(
          tiled.result, reference.result,
          std::filesystem::path(differences) / ("difference-" + std::to_string(tiling.tile) + "-" +
                                                std::to_string(tiling.overlap) + ".png"));
  }
  return 0;
}

int band(char** argv) {
  auto network = loadNetwork(argv[2]);
  if (!network) return std::fprintf(stderr, "%s\n", network.error().c_str()), 1;
  int width = std::stoi(argv[3]), height = std::stoi(argv[4]);
  // A picture with detail everywhere; what it shows does not change the time.
  Picture8 photo{width, height, 3, std::vector<unsigned char>(std::size_t(width) * height * 3)};
  for (std::size_t i = 0; i < photo.bytes.size(); ++i)
    photo.bytes[i] = static_cast<unsigned char>((i * 2654435761u) >> 24);
  Tiling tiling = tilingFor(std::stoi(argv[5]), false, photo, network->forTiles().scale);
  Run run = upscale(*network, photo, tiling, 1);
  double megapixels = double(width) * std::min(height, tiling.tile) / 1e6;
  std::printf(
      "photo %dx%d, tile %d overlap %d (trunk %.3f px per photo px): its first band (%.2f MP) in "
      "%.1f s, %.1f s per MP; peak memory %.0f MB\n",
      width, height, tiling.tile, tiling.overlap, run.trunkPixels / (double(width) * height),
      megapixels, run.seconds, run.seconds / megapixels, peakResidentMegabytes());
  return 0;
}

int tiles(int argc, char** argv) {
  auto network = loadNetwork(argv[2]);
  if (!network) return std::fprintf(stderr, "%s\n", network.error().c_str()), 1;
  Picture8 photo{std::stoi(argv[3]), std::stoi(argv[4]), 3, {}};
  double pixels = double(photo.width) * photo.height;
  TileNetwork stages = network->forTiles();
  for (int i = 5; i < argc; ++i) {
    Tiling tiling = tilingFor(std::stoi(argv[i]), false, photo, stages.scale);
    Upscaler upscaler(photo, tiling, stages, [](double) {});
    std::printf("  photo %dx%d, tile %4d%s: trunk %.3f px per photo px, modelled peak %.2f GiB\n",
                photo.width, photo.height, tiling.tile,
                argv[i] == std::string("0") ? " (ours)" : "", upscaler.trunkPixels() / pixels,
                static_cast<double>(peakBytes(tiling.tile, photo.width, photo.height,
                                              photo.channels, stages.scale)) /
                    double(1 << 30));
  }
  return 0;
}

// --- Beside the GPU engine ----------------------------------------------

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
  Picture8 input = readPicture(photo);
  double megapixels = double(input.width) * input.height / 1e6;
  EngineRequest job{.input = photo, .output = scratch->path() / "engine.png"};
  auto engine = engineCommand(job, EngineKind::gpu);
  job.output = scratch->path() / "ours.png";
  auto ours = engineCommand(job, EngineKind::gpu);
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
  auto agreement = compareResults(readPicture(scratch->path() / "ours.png"),
                                  readPicture(scratch->path() / "engine.png"));
  if (!agreement) return std::fprintf(stderr, "results of different sizes\n"), 1;
  std::printf("  pixels more than %d levels apart: %.3f %%, the worst %d levels\n", agreementLevels,
              100 * agreement->share(), agreement->worst);
  return 0;
}

int work(char** argv) {
  auto model = loadModel(argv[2], x4plus.name);
  if (!model) return std::fprintf(stderr, "%s\n", model.error().c_str()), 1;
  std::printf("%.0f\n", multiplyAdds(*model));
  return 0;
}

int compare(char** argv) {
  auto agreement = compareResults(readPicture(argv[2]), readPicture(argv[3]));
  if (!agreement) return std::fprintf(stderr, "results of different sizes\n"), 1;
  std::printf("%.4f %% > %d levels, worst %d\n", 100 * agreement->share(), agreementLevels,
              agreement->worst);
  return 0;
}

int trunkOn(char** argv) {
  auto model = loadModel(argv[2], x4plus.name);
  if (!model) return std::fprintf(stderr, "%s\n", model.error().c_str()), 1;
  std::string name = argv[4];
  ConvolutionLibrary library = name == "onednn-bf16" ? ConvolutionLibrary::onednnBf16
                               : name == "eigen"     ? ConvolutionLibrary::eigen
                                                     : ConvolutionLibrary::onednn;
  ConvolutionLibrary tail =
      library == ConvolutionLibrary::eigen ? ConvolutionLibrary::eigen : fastestLibrary();
  auto network = StagedNetwork::create(*model, library, tail);
  if (!network) return std::fprintf(stderr, "%s\n", network.error().c_str()), 1;
  Picture8 photo = readPicture(argv[3]);
  if (photo.channels != 3) return std::fprintf(stderr, "an RGB PNG, please\n"), 1;
  Run run = upscale(*network, photo, tilingFor(512, false, photo, network->forTiles().scale));
  auto agreement = compareResults(run.result, readPicture(argv[5]));
  if (!agreement) return std::fprintf(stderr, "results of different sizes\n"), 1;
  std::printf("%.1f s, peak %.0f MB, %.4f %% of pixels > %d levels from the reference, worst %d\n",
              run.seconds, peakResidentMegabytes(), 100 * agreement->share(), agreementLevels,
              agreement->worst);
  return 0;
}

// --- bf16 where it holds --------------------------------------------------

// Whether `layer`, the convolution numbered `convolution` (from 0, in the
// order they run) of the `convolutions` in the trunk, runs in bf16.
using Bf16Choice = std::function<bool(const Layer& layer, int convolution, int convolutions)>;

// The trunk's residual block (0 to 22) that a convolution belongs to: the
// first convolution comes before the blocks, the last after them (23).
int residualBlockOf(int convolution, int convolutions) {
  constexpr int blocks = 23;
  if (convolution <= 0) return 0;
  if (convolution >= convolutions - 1) return blocks;
  return (convolution - 1) * blocks / (convolutions - 2);
}

// Each convolution on the bf16 library or the fp32 one (our Winograd where
// it pays), as `choice` says; both keep the same layout.
class MixedConvolutions final : public Convolutions {
 public:
  MixedConvolutions(const Model& model, const Bf16Choice& choice)
      : bf16_(makeOnednnConvolutions(true)),
        fp32_(std::move(*makeConvolutions(ConvolutionLibrary::onednn))),
        inBf16_(model.layers.size(), false) {
    int convolutions = 0;
    for (const Layer& layer : model.layers) convolutions += layer.kind == LayerKind::convolution;
    int convolution = 0;
    for (std::size_t index = 0; index < model.layers.size(); ++index)
      if (model.layers[index].kind == LayerKind::convolution)
        inBf16_[index] = choice(model.layers[index], convolution++, convolutions);
  }
  int group() const override { return fp32_->group(); }
  Result<void> convolve(int index, const Layer& layer, const Tensor& input,
                        const Tensor& output) override {
    return libraryFor(index).convolve(index, layer, input, output);
  }
  bool adds(int index, const Layer& layer) const override {
    return libraryFor(index).adds(index, layer);
  }
  Result<void> convolveAndAdd(int index, const Layer& layer, const Tensor& input,
                              const Tensor& output, const Addend& addend) override {
    return libraryFor(index).convolveAndAdd(index, layer, input, output, addend);
  }

 private:
  Convolutions& libraryFor(int index) const { return inBf16_[index] ? *bf16_ : *fp32_; }
  std::unique_ptr<Convolutions> bf16_, fp32_;
  std::vector<bool> inBf16_;  // per layer of the model
};

struct Mix {
  std::string name;
  Bf16Choice choice;
};

// Measured on 4 of 15 busy cores (bench/bf16-mixes.sh), each against fp32
// with our Winograd in every dense block: the hard pictures' largest share
// of pixels more than 2 levels off (the worst), the 56² plasma's, and the
// trunk's speed; the 1 MP plasma's (ONE_MP=1) measured before our Winograd
// took every dense block on AVX-512, when fp32 was slower:
// - all of it: 0.22 % (5), plasma 0.86 % (8), 1 MP 1.6 % (26); 0.92-0.95×.
// - 64..160→32 alone 0.082 % (4), 192→64 alone 0.145 % (4); 0.91-0.98×.
// - 64..160→32 from block 8 on: 0.012 % (3), 1 MP 0.107 % (12); from 12:
//   0.004 % (3), 1 MP 0.053 % (10); from 16: 0 (2), 1 MP 0.016 % (13);
//   0.92-1.01×.
// - all five from block 16 on: 0.008 % (3), 1 MP 0.025 % (9); from 18 on:
//   0 (2), 1 MP 0.005 % (7), the one mix within the bound on the 1 MP
//   plasma too (3-4 % faster end to end then); 0.94-1.01×.
// bf16 gains nothing now: the trunk stays in fp32 (trunkLibrary).
std::vector<Mix> mixes() {
  auto narrow = [](const Layer& layer) {
    return layer.outChannels == 32 && layer.inChannels >= 64 && layer.inChannels <= 160;
  };
  auto wide = [](const Layer& layer) { return layer.inChannels == 192 && layer.outChannels == 64; };
  std::vector<Mix> all = {
      {"all of it", [](const Layer&, int, int) { return true; }},
      {"64..160->32 alone", [=](const Layer& layer, int, int) { return narrow(layer); }},
      {"192->64 alone", [=](const Layer& layer, int, int) { return wide(layer); }},
  };
  for (int from : {8, 12, 16})
    all.push_back({"64..160->32 from block " + std::to_string(from),
                   [=](const Layer& layer, int convolution, int convolutions) {
                     return narrow(layer) && residualBlockOf(convolution, convolutions) >= from;
                   }});
  for (int from : {16, 18})
    all.push_back({"all five from block " + std::to_string(from),
                   [=](const Layer& layer, int convolution, int convolutions) {
                     return (narrow(layer) || wide(layer)) &&
                            residualBlockOf(convolution, convolutions) >= from;
                   }});
  return all;
}

// The upscaling model's two stages, the trunk's convolutions given.
struct Stages2 {
  Network trunk, tail;
  Stages stages;
  TileNetwork forTiles() {
    return {[this](const Planes& input, const StageProgress& progress) {
              return trunk.run(input, progress);
            },
            [this](const Planes& input, const StageProgress& progress) {
              return tail.run(input, progress);
            },
            tail.scale(),
            stages.reach,
            stages.trunkWork,
            stages.tailWork};
  }
};

// For each mix: how far the result stands from fp32 on the hard pictures and
// each photo (at the engine's default tile), and the trunk's time on the
// window of a 512 tile (its second run) against fp32's.
int mixesOn(int argc, char** argv) {
  auto model = loadModel(argv[2], x4plus.name);
  if (!model) return std::fprintf(stderr, "%s\n", model.error().c_str()), 1;
  if (!onednnHasBf16()) return std::fprintf(stderr, "this CPU has no bf16 dot products\n"), 1;
  auto split = splitAtEnlargement(*model);
  if (!split) return std::fprintf(stderr, "%s\n", split.error().c_str()), 1;
  std::vector<HardPicture> pictures = hardPictures();
  for (int i = 3; i < argc; ++i) pictures.push_back({argv[i], readPicture(argv[i])});
  auto made = [&](std::unique_ptr<Convolutions> convolutions) {
    auto trunk = Network::create(split->trunk, std::move(convolutions));
    auto tail = Network::create(split->tail);
    if (!trunk || !tail) std::exit((std::fprintf(stderr, "no network\n"), 1));
    return Stages2{std::move(*trunk), std::move(*tail), *split};
  };
  auto fp32 = [&] { return std::move(*makeConvolutions(ConvolutionLibrary::onednn)); };
  auto trunkSeconds = [&](Network& trunk) {
    Planes window(3, 660, 660);
    for (std::size_t i = 0; i < window.values.size(); ++i)
      window.values[i] = float(i * 7919 % 1000) / 1000.f;
    (void)trunk.run(window);
    auto started = std::chrono::steady_clock::now();
    (void)trunk.run(window);
    return secondsSince(started);
  };
  Stages2 reference = made(fp32());
  std::vector<Picture8> expected;
  for (const HardPicture& each : pictures)
    expected.push_back(upscale(reference.forTiles(), each.picture,
                               tilingFor(0, false, each.picture, reference.forTiles().scale))
                           .result);
  double fp32Seconds = trunkSeconds(reference.trunk);
  std::printf(
      "share of pixels more than %d levels from fp32 (the worst); trunk on 660x660, %d "
      "threads: fp32 %.2f s\n",
      agreementLevels, workerCount(), fp32Seconds);
  for (const Mix& mix : mixes()) {
    Stages2 mixed = made(std::make_unique<MixedConvolutions>(split->trunk, mix.choice));
    std::printf("%-28s", mix.name.c_str());
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      Run run = upscale(mixed.forTiles(), pictures[i].picture,
                        tilingFor(0, false, pictures[i].picture, mixed.forTiles().scale));
      auto agreement = compareResults(run.result, expected[i]);
      std::printf("  %s %.3f %% (%d)", pictures[i].name, 100 * agreement->share(),
                  agreement->worst);
    }
    double seconds = trunkSeconds(mixed.trunk);
    std::printf("  trunk %.2f s, %.2fx\n", seconds, fp32Seconds / seconds);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "peak" && argc == 2) return peak();
  if (mode == "seams" && argc >= 5) return seams(argc, argv);
  if (mode == "band" && argc == 6) return band(argv);
  if (mode == "tiles" && argc >= 6) return tiles(argc, argv);
  if (mode == "side" && argc == 5) return sideBySide(argv[2], argv[3], argv[4]);
  if (mode == "work" && argc == 3) return work(argv);
  if (mode == "compare" && argc == 4) return compare(argv);
  if (mode == "trunk" && argc == 6) return trunkOn(argv);
  if (mode == "mixes" && argc >= 3) return mixesOn(argc, argv);
  std::fprintf(stderr,
               "usage: %s peak | seams MODELS PHOTO PEAK [TILE:OVERLAP...] | band MODELS WIDTH "
               "HEIGHT TILE | tiles MODELS WIDTH HEIGHT TILE... | side APP_FOLDER PHOTO OUR_ENGINE "
               "| work MODELS | compare A B | trunk "
               "MODELS PHOTO LIBRARY REFERENCE | mixes MODELS [PHOTO...]\n",
               argv[0]);
  return 2;
}
