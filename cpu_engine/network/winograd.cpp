// The tiles of each convolution it takes are cut into runs that the workers
// take one at a time: a run's windows transformed, its 36 matrix products,
// its tiles written out, all in the worker's scratch (a few MB at most), so
// that nothing of the size of the picture is added to the network's memory.

#include "cpu_engine/network/winograd.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "cpu_engine/network/big_buffers.h"
#include "cpu_engine/network/winograd_kernel.h"
#include "cpu_engine/network/workers.h"

namespace {

using winograd::positions;
using winograd::windowSide;

// G g Gᵀ for each output and input channel, as [position][in][out], into
// `transformed`, input channels side by side on the workers. Done at each
// convolution rather than kept per layer: kept, the transformed weights of
// the trunk (4 times its weights) added 0.2 GB to the engine's peak memory,
// where transforming them again costs well under 1 % of the convolution.
void transformWeights(const Layer& layer, std::vector<float>& transformed) {
  static const double g[windowSide][3] = {{1.0 / 4, 0, 0},
                                          {-1.0 / 6, -1.0 / 6, -1.0 / 6},
                                          {-1.0 / 6, 1.0 / 6, -1.0 / 6},
                                          {1.0 / 24, 1.0 / 12, 1.0 / 6},
                                          {1.0 / 24, -1.0 / 12, 1.0 / 6},
                                          {0, 0, 1}};
  int in = layer.inChannels, out = layer.outChannels;
  transformed.resize(std::size_t(positions) * in * out);
  inParallel(in, [&](int c) {
    // G g for every output channel, [row][column][out]; then (G g) Gᵀ, loops over out.
    thread_local std::vector<double> half;
    half.resize(std::size_t(windowSide) * 3 * out);
    for (int i = 0; i < windowSide; ++i)
      for (int k = 0; k < 3; ++k)
        for (int o = 0; o < out; ++o) {
          const float* w = layer.weights.data() + (std::size_t(o) * in + c) * 9;
          half[(i * 3 + k) * out + o] = g[i][0] * w[k] + g[i][1] * w[3 + k] + g[i][2] * w[6 + k];
        }
    for (int i = 0; i < windowSide; ++i) {
      const double* h = half.data() + std::size_t(i) * 3 * out;
      for (int j = 0; j < windowSide; ++j) {
        float* to = transformed.data() + (std::size_t(i * windowSide + j) * in + c) * out;
        for (int o = 0; o < out; ++o)
          to[o] =
              static_cast<float>(h[o] * g[j][0] + h[out + o] * g[j][1] + h[2 * out + o] * g[j][2]);
      }
    }
  });
}

struct Kernel {
  void (*transformWindows)(const winograd::Run&);
  void (*transformProducts)(const winograd::Run&);
  std::ptrdiff_t (*productBlockingFloats)(int rows, int columns, int depth);
  void (*multiply)(const eigen_kernel::Product&);
};

Kernel kernelFor(Instructions instructions) {
  switch (instructions) {
    case Instructions::avx512:
      return {winograd_avx512::transformWindows, winograd_avx512::transformProducts,
              eigen_avx512::productBlockingFloats, eigen_avx512::multiply};
    case Instructions::avx2:
      return {winograd_avx2::transformWindows, winograd_avx2::transformProducts,
              eigen_avx2::productBlockingFloats, eigen_avx2::multiply};
    case Instructions::baseline:
      break;
  }
  return {winograd_baseline::transformWindows, winograd_baseline::transformProducts,
          eigen_baseline::productBlockingFloats, eigen_baseline::multiply};
}

// A position's matrix [tiles × channels] in a run's scratch, kept position
// after position: tile after tile, or channel after channel (byChannel).
struct Matrix {
  float* at;
  std::ptrdiff_t stride;  // between rows, or columns when byColumns
  bool byColumns;
};
Matrix positionMatrix(float* scratch, int position, int channels, int tiles, bool byChannel) {
  std::ptrdiff_t start = std::ptrdiff_t(position) * channels;
  if (byChannel) return {scratch + start * tiles, tiles, true};
  return {scratch + start, std::ptrdiff_t(positions) * channels, false};
}

class WinogradConvolutions final : public Convolutions {
 public:
  WinogradConvolutions(std::unique_ptr<Convolutions> direct, WinogradChoices choices)
      : direct_(std::move(direct)),
        choices_(std::move(choices)),
        kernel_(kernelFor(choices_.instructions)) {
    if (choices_.multiply != nullptr) kernel_.multiply = choices_.multiply;
  }
  int group() const override { return direct_->group(); }

  Result<void> convolve(int index, const Layer& layer, const Tensor& input,
                        const Tensor& output) override {
    if (!takes(layer)) return direct_->convolve(index, layer, input, output);
    return compute(layer, input, output, nullptr);
  }
  bool adds(int, const Layer& layer) const override { return takes(layer); }
  Result<void> convolveAndAdd(int index, const Layer& layer, const Tensor& input,
                              const Tensor& output, const Addend& addend) override {
    const Tensor& more = addend.tensor;
    if (!takes(layer) || more.channels != output.channels || more.width != output.width ||
        more.height != output.height || more.group != output.group)
      return Convolutions::convolveAndAdd(index, layer, input, output, addend);
    return compute(layer, input, output, &addend);
  }

 private:
  bool takes(const Layer& layer) const { return choices_.takes && choices_.takes(layer); }

  Result<void> compute(const Layer& layer, const Tensor& input, const Tensor& output,
                       const Addend* addend) {
    transformWeights(layer, weights_);
    const std::vector<float>& weights = weights_;
    int tiles = winograd::tilesAcross(input.width) * winograd::tilesAcross(input.height);
    int perRun = choices_.tilesPerRun > 0 ? choices_.tilesPerRun : input.group == 1 ? 96 : 192;
    // As many runs as fill every worker's last round, each at most the
    // measured count: the tail's pictures have a few runs of tiles each,
    // which otherwise left half the workers waiting.
    int workers = workerCount();
    int runs = (tiles + perRun - 1) / perRun;
    runs = (runs + workers - 1) / workers * workers;
    perRun = (tiles + runs - 1) / runs;
    runs = (tiles + perRun - 1) / perRun;
    inParallel(runs, [&](int piece) {
      winograd::Run run;
      run.input = input.data;
      run.in = layer.inChannels;
      run.inGroup = input.group;
      run.output = output.data;
      run.out = layer.outChannels;
      run.outGroup = output.group;
      run.width = input.width;
      run.height = input.height;
      run.first = piece * perRun;
      run.tiles = std::min(perRun, tiles - run.first);
      run.weights = weights.data();
      run.bias = layer.bias.data();
      run.leaky = layer.leaky;
      run.slope = layer.slope;
      if (addend != nullptr) {
        run.addend = addend->tensor.data;
        run.scale = addend->convolutionScale;
        run.addendScale = addend->addendScale;
      }
      // Each worker's scratch, kept for its next run: a few MB that the
      // transforms write with strides of a tile's channels, in huge pages
      // where the system grants them (big_buffers.h).
      thread_local BigBuffer scratch;
      thread_local std::size_t scratchFloats = 0;
      std::ptrdiff_t windows = winograd::windowsFloats(run);
      std::ptrdiff_t products = winograd::productsFloats(run);
      std::ptrdiff_t window = winograd::windowFloats(run);
      std::ptrdiff_t blocking = kernel_.productBlockingFloats(run.tiles, run.out, run.in);
      std::size_t all = windows + products + window + blocking + 16;
      if (scratchFloats < all) {
        scratch.reset();
        scratch = bigBuffer(all);
        scratchFloats = all;
      }
      // Each stretch on a cache line of its own.
      auto at = reinterpret_cast<std::uintptr_t>(scratch.get());
      float* base = reinterpret_cast<float*>((at + 63) / 64 * 64);
      run.windows = base;
      run.products = run.windows + windows;
      run.window = run.products + products;
      kernel_.transformWindows(run);
      for (int position = 0; position < positions; ++position) {
        eigen_kernel::Product product;
        product.rows = run.tiles;
        product.columns = run.out;
        product.depth = run.in;
        Matrix windowsAt = positionMatrix(run.windows, position, run.in, run.tiles,
                                          winograd::windowsByChannel(run));
        product.a = windowsAt.at;
        product.aStride = windowsAt.stride;
        product.aByColumns = windowsAt.byColumns;
        product.b = run.weights + std::ptrdiff_t(position) * run.in * run.out;
        product.bStride = run.out;
        Matrix productsAt = positionMatrix(run.products, position, run.out, run.tiles,
                                           winograd::productsByChannel(run));
        product.c = productsAt.at;
        product.cStride = productsAt.stride;
        product.cByColumns = productsAt.byColumns;
        product.blocking = run.window + window;
        kernel_.multiply(product);
      }
      kernel_.transformProducts(run);
    });
    return {};
  }

  std::unique_ptr<Convolutions> direct_;
  WinogradChoices choices_;
  Kernel kernel_;
  std::vector<float> weights_;  // the current convolution's, transformed
};

}  // namespace

std::unique_ptr<Convolutions> withWinograd(std::unique_ptr<Convolutions> direct,
                                           WinogradChoices choices) {
  return std::make_unique<WinogradConvolutions>(std::move(direct), std::move(choices));
}

// Measured on 2 cores of a Zen 5 (taskset; AVX2 as ONEDNN_MAX_CPU_ISA=AVX2
// makes it), a 660² window of values of both signs, our Winograd's speed
// over the library's direct convolution for 64/96/128/160→32, 192→64 and
// 64→64 (bench/cpu-convolutions.sh), its transforms in vectors of sixteen channels:
// - oneDNN, AVX2 (8-channel blocks, direct at 93-103 % of the FMA peak):
//   1.45×, 1.80×, 1.66×, 1.54×, 2.07×, 1.78×: all six.
// - oneDNN, AVX-512, against its 16-channel blocks (jit:avx512_core, 64-86 %
//   of the peak): 2.04×, 1.98×, 1.91×, 1.65×, 2.01×, 1.63×: all six.
// - Eigen, AVX2 (its direct at 72-81 %): 1.53×, 1.62×, 1.70×, 1.62×, 2.02×, 1.97×.
// - Eigen, AVX-512 (its direct at 55-64 %): 1.36×, 1.38×, 1.39×, 1.27×, 1.58×, 1.82×.
// - Eigen, its transforms reading and writing planes a row of tiles at a
//   time, tiles innermost, where a tile at a time (channels innermost) they
//   touched every plane per pixel: 1 MP under Wine on 2 AVX2 cores 166 s ->
//   125 s (bench/peers.sh).
// - The tail's last convolution, 64→3, where the libraries' direct ones
//   reach 6-14 % of the peak (three output channels in blocks of 8 or 16):
//   oneDNN AVX2 2.26×, AVX-512 1.10× (1.57× on 15 cores, the tail's 64-pixel
//   pieces), Eigen AVX2 1.55×, AVX-512 1.50× (a 544² window).
// Without AVX2 it was not measured: the direct convolution stays.
bool winogradShape(const Layer& layer) {
  struct Shape {
    int in, out;
  };
  static constexpr Shape measured[] = {{64, 32},  {96, 32}, {128, 32}, {160, 32},
                                       {192, 64}, {64, 64}, {64, 3}};
  return std::any_of(std::begin(measured), std::end(measured), [&](Shape shape) {
    return shape.in == layer.inChannels && shape.out == layer.outChannels;
  });
}

bool winogradPays(ConvolutionLibrary library, Instructions widest, const Layer& layer) {
  if (!winogradShape(layer) || widest == Instructions::baseline) return false;
  switch (library) {
    case ConvolutionLibrary::onednn:
    case ConvolutionLibrary::eigen:
      return true;
    case ConvolutionLibrary::onednnBf16:  // bf16 direct runs twice as fast as fp32
    case ConvolutionLibrary::eigenBaseline:
      break;
  }
  return false;
}

std::unique_ptr<Convolutions> withWinogradWherePays(std::unique_ptr<Convolutions> direct,
                                                    ConvolutionLibrary library, Multiply multiply) {
  Instructions widest = widestInstructions();
  WinogradChoices choices;
  choices.takes = [library, widest](const Layer& layer) {
    return winogradPays(library, widest, layer);
  };
  choices.multiply = multiply;
  return withWinograd(std::move(direct), std::move(choices));
}
