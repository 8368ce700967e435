// The convolution libraries of our CPU engine side by side, on the shapes of
// the upscaling model's convolutions (all 3×3, stride 1, pad 1), in
// GFLOP/s and as a share of the machine's peak; the peak itself from a loop
// of independent FMAs on every worker; and one whole run of the network on
// a window, with its time and the process's peak memory.
// Usage: cpu-convolutions-bench peak
//        cpu-convolutions-bench shapes SIDE PEAK_GFLOPS LIBRARY...
//        cpu-convolutions-bench network MODELS WINDOW LIBRARY
//        cpu-convolutions-bench trunk MODELS WINDOW LIBRARY...
//        cpu-convolutions-bench agree A.png B.png
//        cpu-convolutions-bench kernels LIBRARY
// LIBRARY: onednn, eigen (nine shifted products), eigen@PIXELS (bands of that
// many pixels), eigen-unfold (each band's windows unfolded, one product),
// eigen-baseline (the kernels without AVX2); winograd (our Winograd for the
// shapes it is measured on (winogradShape) in front of this build's fastest library, on Eigen's
// product), winograd-onednn (on oneDNN's sgemm; Linux), either followed by
// -eigen (in front of Eigen's direct convolutions, in their layout) and by
// :TILES (tiles per run); chosen (the build's fastest library as the engine makes
// it, our Winograd where winogradPays says so); onednn-bf16 (bf16 throughout,
// Linux).
// kernels: the instructions our own kernels (Eigen's product, our Winograd)
// run on here, as the engine picks them, and the dense blocks' shapes our
// Winograd takes in front of LIBRARY (onednn, eigen), of those it may take.

#include <immintrin.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/peak_memory.h"
#include "cpu_engine/model/stages.h"
#include "cpu_engine/network/convolution.h"
#include "cpu_engine/network/network.h"
#include "cpu_engine/network/winograd.h"
#include "cpu_engine/network/workers.h"
#include "cpu_engine/program/agreement.h"
#include "engine_contract/engine_request.h"
#include "photo/upright.h"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// 2 FMA units × 8 floats × 2 FLOP a cycle on AVX2: ten independent chains,
// each in a register of its own, keep both units busy whatever their latency.
__attribute__((target("avx2,fma"))) double fmaLoop(long rounds) {
  const __m256 b = _mm256_set1_ps(0.999999f), c = _mm256_set1_ps(1e-7f);
  // Each chain from a value of its own, or the compiler merges them into one.
  __m256 a0 = _mm256_set1_ps(0.10f), a1 = _mm256_set1_ps(0.11f), a2 = _mm256_set1_ps(0.12f),
         a3 = _mm256_set1_ps(0.13f), a4 = _mm256_set1_ps(0.14f), a5 = _mm256_set1_ps(0.15f),
         a6 = _mm256_set1_ps(0.16f), a7 = _mm256_set1_ps(0.17f), a8 = _mm256_set1_ps(0.18f),
         a9 = _mm256_set1_ps(0.19f);
  for (long r = 0; r < rounds; ++r) {
    a0 = _mm256_fmadd_ps(a0, b, c);
    a1 = _mm256_fmadd_ps(a1, b, c);
    a2 = _mm256_fmadd_ps(a2, b, c);
    a3 = _mm256_fmadd_ps(a3, b, c);
    a4 = _mm256_fmadd_ps(a4, b, c);
    a5 = _mm256_fmadd_ps(a5, b, c);
    a6 = _mm256_fmadd_ps(a6, b, c);
    a7 = _mm256_fmadd_ps(a7, b, c);
    a8 = _mm256_fmadd_ps(a8, b, c);
    a9 = _mm256_fmadd_ps(a9, b, c);
  }
  __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)),
                             _mm256_add_ps(_mm256_add_ps(a4, a5), _mm256_add_ps(a6, a7)));
  sum = _mm256_add_ps(sum, _mm256_add_ps(a8, a9));
  float out[8];
  _mm256_storeu_ps(out, sum);
  return out[0];
}

int peak() {
  constexpr long rounds = 200'000'000;
  int threads = workerCount();
  std::vector<double> sink(threads);
  double start = now();
  inParallel(threads, [&](int i) { sink[i] = fmaLoop(rounds); });
  double seconds = now() - start;
  double flops = double(rounds) * 10 * 8 * 2 * threads;
  std::printf("peak: %.1f GFLOP/s on %d threads (%.1f per thread; FMA loop)%s\n",
              flops / seconds / 1e9, threads, flops / seconds / 1e9 / threads,
              sink[0] == 0.5 ? " " : "");
  return 0;
}

Result<std::unique_ptr<Convolutions>> libraryNamed(const std::string& name) {
  if (name == "chosen") return makeConvolutions(fastestLibrary());
  if (name.starts_with("winograd")) {
    WinogradChoices choices{winogradShape};
    std::string rest = name.substr(8);
    if (rest.starts_with("-onednn")) {
#ifdef _WIN32
      return Error{"this build has no oneDNN"};
#else
      choices.multiply = onednnMultiply;
      rest = rest.substr(7);
#endif
    }
    // In front of the direct convolutions of the fastest library, in its
    // layout, or of Eigen's (planes) with "-eigen".
    std::string direct = fastestLibrary() == ConvolutionLibrary::onednn ? "onednn" : "eigen";
    if (rest.starts_with("-eigen")) {
      direct = "eigen";
      rest = rest.substr(6);
    }
    if (rest.starts_with(":")) choices.tilesPerRun = std::stoi(rest.substr(1));
    auto library = libraryNamed(direct);
    if (!library) return library.failure();
    return withWinograd(std::move(*library), std::move(choices));
  }
  if (name == "onednn") {  // direct, without our Winograd
#ifdef _WIN32
    return Error{"this build has no oneDNN"};
#else
    return makeOnednnConvolutions();
#endif
  }
  if (name == "onednn-bf16") return makeConvolutions(ConvolutionLibrary::onednnBf16);
  if (name == "eigen") return makeEigenConvolutions();
  if (name.starts_with("eigen@"))  // a band of that many pixels
    return makeEigenConvolutions({.bandPixels = std::stoi(name.substr(6))});
  if (name == "eigen-unfold") return makeEigenConvolutions({.unfold = true});
  if (name == "eigen-baseline") return makeEigenConvolutions({.baseline = true});
  return Error{"no library " + name};
}

Layer randomConvolution(int in, int out, std::mt19937& random) {
  std::uniform_real_distribution<float> draw(-0.05f, 0.05f);
  Layer layer;
  layer.kind = LayerKind::convolution;
  layer.inChannels = in;
  layer.outChannels = out;
  layer.weights.resize(std::size_t(in) * out * 9);
  layer.bias.resize(out);
  for (float& w : layer.weights) w = draw(random);
  for (float& b : layer.bias) b = draw(random);
  layer.leaky = true;
  layer.slope = 0.2f;
  return layer;
}

int shapes(int side, double peakGflops, const std::vector<std::string>& libraries) {
  struct Shape {
    int in, out;
  };
  const Shape all[] = {{64, 32},  {96, 32}, {128, 32}, {160, 32},
                       {192, 64}, {64, 64}, {3, 64},   {64, 3}};
  std::printf("%d×%d pixels, %d threads; GFLOP/s (share of %.0f GFLOP/s peak)\n", side, side,
              workerCount(), peakGflops);
  std::printf("%-10s", "shape");
  for (const std::string& name : libraries) std::printf(" %18s", name.c_str());
  std::printf("\n");
  std::mt19937 random(1);
  std::vector<std::unique_ptr<Convolutions>> made;
  for (const std::string& name : libraries) {
    auto library = libraryNamed(name);
    if (!library) return std::fprintf(stderr, "%s\n", library.error().c_str()), 1;
    made.push_back(std::move(*library));
  }
  int index = 0;
  for (Shape shape : all) {
    Layer layer = randomConvolution(shape.in, shape.out, random);
    std::printf("%3d→%-6d", shape.in, shape.out);
    for (auto& library : made) {
      int group = library->group();
      auto layoutOf = [&](int channels) { return channels % group == 0 ? group : 1; };
      // Values of both signs, as features have: on a constant input every
      // branch on a value is foreseen, which flatters a kernel that has one.
      std::vector<float> input(std::size_t(shape.in) * side * side);
      std::uniform_real_distribution<float> value(-1.f, 1.f);
      for (float& v : input) v = value(random);
      std::vector<float> output(std::size_t(shape.out) * side * side);
      Tensor from{input.data(), shape.in, side, side, layoutOf(shape.in)};
      Tensor to{output.data(), shape.out, side, side, layoutOf(shape.out)};
      (void)library->convolve(index, layer, from, to);  // prepares it
      int repeats = 0;
      double start = now(), seconds = 0;
      do {
        if (auto done = library->convolve(index, layer, from, to); !done)
          return std::fprintf(stderr, "%s\n", done.error().c_str()), 1;
        ++repeats;
        seconds = now() - start;
      } while (seconds < 1.0);
      double gflops = 2.0 * shape.in * shape.out * 9 * side * side * repeats / seconds / 1e9;
      std::printf(" %8.1f (%5.1f %%)", gflops, 100 * gflops / peakGflops);
    }
    std::printf("\n");
    ++index;
  }
  return 0;
}

int network(const std::string& models, int window, const std::string& name) {
  auto model = loadModel(models, x4plus.name);
  if (!model) return std::fprintf(stderr, "%s\n", model.error().c_str()), 1;
  auto library = libraryNamed(name);
  if (!library) return std::fprintf(stderr, "%s\n", library.error().c_str()), 1;
  auto net = Network::create(std::move(*model), std::move(*library));
  if (!net) return std::fprintf(stderr, "%s\n", net.error().c_str()), 1;
  Planes picture(3, window, window);
  std::mt19937 random(2);
  std::uniform_real_distribution<float> draw(0.f, 1.f);
  for (float& value : picture.values) value = draw(random);
  double start = now();
  auto result = net->run(picture);
  double seconds = now() - start;
  if (!result) return std::fprintf(stderr, "%s\n", result.error().c_str()), 1;
  std::printf("%s, window %d×%d: %.2f s (%.3f ms per window pixel), peak memory %.0f MB\n",
              name.c_str(), window, window, seconds, seconds * 1e3 / (double(window) * window),
              peakMegabytes());
  return 0;
}

// The trunk (the network up to its first enlargement, 91 % of its work) on
// a window, on each library in turn: its time, its effective GFLOP/s (the
// direct convolutions' count) and its speed over the first library's.
int trunk(const std::string& models, int window, const std::vector<std::string>& libraries) {
  auto model = loadModel(models, x4plus.name);
  if (!model) return std::fprintf(stderr, "%s\n", model.error().c_str()), 1;
  auto stages = splitAtEnlargement(*model);
  if (!stages) return std::fprintf(stderr, "%s\n", stages.error().c_str()), 1;
  Planes picture(3, window, window);
  std::mt19937 random(2);
  std::uniform_real_distribution<float> draw(0.f, 1.f);
  for (float& value : picture.values) value = draw(random);
  double flops = 2 * stages->trunkWork * window * window, first = 0;
  for (const std::string& name : libraries) {
    auto library = libraryNamed(name);
    if (!library) return std::fprintf(stderr, "%s\n", library.error().c_str()), 1;
    auto net = Network::create(stages->trunk, std::move(*library));
    if (!net) return std::fprintf(stderr, "%s\n", net.error().c_str()), 1;
    // The second run, as every tile after the first: the first prepares each
    // convolution (oneDNN's primitives, our transformed weights).
    if (auto warm = net->run(picture); !warm)
      return std::fprintf(stderr, "%s\n", warm.error().c_str()), 1;
    double start = now();
    auto result = net->run(picture);
    double seconds = now() - start;
    if (!result) return std::fprintf(stderr, "%s\n", result.error().c_str()), 1;
    if (first == 0) first = seconds;
    std::printf("trunk, %s, window %d×%d, %d threads: %.2f s, %.1f GFLOP/s effective, %.2f×\n",
                name.c_str(), window, window, workerCount(), seconds, flops / seconds / 1e9,
                first / seconds);
  }
  return 0;
}

// How far two results stand apart, as the tests judge it (agreement.h).
int agree(const std::string& a, const std::string& b) {
  auto read = [](const std::string& path) -> std::optional<Picture8> {
    auto decoded = decodePhoto(std::filesystem::path(std::u8string(path.begin(), path.end())));
    if (!decoded || decoded->channels < 3) return std::nullopt;
    Picture8 picture{decoded->width, decoded->height, decoded->channels, {}};
    picture.bytes.assign(
        decoded->pixels.get(),
        decoded->pixels.get() + std::size_t(decoded->width) * decoded->height * decoded->channels);
    return picture;
  };
  auto first = read(a), second = read(b);
  if (!first || !second) return std::fprintf(stderr, "cannot read the results\n"), 1;
  auto agreement = compareResults(*first, *second);
  if (!agreement) return std::fprintf(stderr, "results of different sizes\n"), 1;
  std::printf("pixels more than %d levels apart: %d of %d (%.3f %%), the worst by %d levels\n",
              agreementLevels, agreement->apart, agreement->pixels, 100 * agreement->share(),
              agreement->worst);
  return 0;
}

int kernels(const std::string& name) {
  ConvolutionLibrary library;
  if (name == "eigen")
    library = ConvolutionLibrary::eigen;
  else if (name == "onednn")
    library = ConvolutionLibrary::onednn;
  else
    return std::fprintf(stderr, "no library %s\n", name.c_str()), 1;
  Instructions widest = widestInstructions();
  std::printf("%s kernels", nameOf(widest));
  const char* separator = "; Winograd for ";
  for (auto [in, out] :
       {std::pair{64, 32}, {96, 32}, {128, 32}, {160, 32}, {192, 64}, {64, 64}, {64, 3}}) {
    Layer layer;
    layer.inChannels = in;
    layer.outChannels = out;
    if (!winogradPays(library, widest, layer)) continue;
    std::printf("%s%d→%d", separator, in, out);
    separator = ", ";
  }
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> items(argv + 1, argv + argc);
  if (items.size() == 1 && items[0] == "peak") return peak();
  if (items.size() >= 4 && items[0] == "shapes")
    return shapes(std::stoi(items[1]), std::stod(items[2]), {items.begin() + 3, items.end()});
  if (items.size() == 4 && items[0] == "network")
    return network(items[1], std::stoi(items[2]), items[3]);
  if (items.size() >= 4 && items[0] == "trunk")
    return trunk(items[1], std::stoi(items[2]), {items.begin() + 3, items.end()});
  if (items.size() == 3 && items[0] == "agree") return agree(items[1], items[2]);
  if (items.size() == 2 && items[0] == "kernels") return kernels(items[1]);
  std::fprintf(stderr,
               "usage: %s peak | shapes SIDE PEAK_GFLOPS LIBRARY... | network MODELS WINDOW "
               "LIBRARY | trunk MODELS WINDOW LIBRARY... | agree A.png B.png | kernels LIBRARY\n",
               argv[0]);
  return 2;
}
