// The convolutions on Eigen, for tensors kept plane after plane (group 1):
// each convolution cut into bands of rows that the workers compute side by
// side, each band with Eigen's single-threaded matrix product
// (eigen_kernel.h), compiled for AVX-512, for AVX2 and FMA and for older CPUs.

#include <algorithm>
#include <map>
#include <vector>

#include "cpu_engine/network/convolution.h"
#include "cpu_engine/network/eigen_kernel.h"
#include "cpu_engine/network/instructions.h"
#include "cpu_engine/network/workers.h"

namespace {

class EigenConvolutions final : public Convolutions {
 public:
  explicit EigenConvolutions(EigenChoices choices) : choices_(choices) {
    switch (choices.baseline ? Instructions::baseline : widestInstructions()) {
      case Instructions::avx512:
        kernel_ = {eigen_avx512::blockingFloats, eigen_avx512::convolveBand};
        break;
      case Instructions::avx2:
        kernel_ = {eigen_avx2::blockingFloats, eigen_avx2::convolveBand};
        break;
      case Instructions::baseline:
        kernel_ = {eigen_baseline::blockingFloats, eigen_baseline::convolveBand};
        break;
    }
  }
  int group() const override { return 1; }

  Result<void> convolve(int index, const Layer& layer, const Tensor& input,
                        const Tensor& output) override {
    if (input.group != 1 || output.group != 1)
      return Error{"Eigen: tensors must be kept plane after plane"};
    const std::vector<float>& weights = weightsOf(index, layer);
    int width = input.width, height = input.height;
    int rows = std::max(1, choices_.bandPixels / (width + 2));
    // Enough bands for every worker to have several, so that none waits long at the end.
    int balanced = (height + 3 * workerCount() - 1) / (3 * workerCount());
    rows = std::max(1, std::min(rows, balanced));
    int bands = (height + rows - 1) / rows;
    inParallel(bands, [&](int piece) {
      eigen_kernel::Band band;
      band.weights = weights.data();
      band.bias = layer.bias.data();
      band.in = layer.inChannels;
      band.out = layer.outChannels;
      band.leaky = layer.leaky;
      band.slope = layer.slope;
      band.input = input.data;
      band.output = output.data;
      band.width = width;
      band.height = height;
      band.top = piece * rows;
      band.rows = std::min(rows, height - band.top);
      band.unfold = choices_.unfold;
      // Each worker's scratch, kept for its next band.
      thread_local std::vector<float> scratch;
      std::size_t padded = eigen_kernel::paddedFloats(band);
      std::size_t product = eigen_kernel::productFloats(band);
      std::size_t unfolded = eigen_kernel::unfoldedFloats(band);
      std::size_t blocking = kernel_.blockingFloats(band);
      std::size_t all = padded + product + unfolded + blocking;
      if (scratch.size() < all) scratch.resize(all);
      band.padded = scratch.data();
      band.product = band.padded + padded;
      band.unfolded = band.product + product;
      band.blocking = band.unfolded + unfolded;
      kernel_.convolveBand(band);
    });
    return {};
  }

 private:
  // The weights as [out][tap][in]: each tap's [out × in] matrix a strided view.
  const std::vector<float>& weightsOf(int index, const Layer& layer) {
    auto found = weights_.find(index);
    if (found != weights_.end()) return found->second;
    int in = layer.inChannels, out = layer.outChannels;
    std::vector<float> arranged(std::size_t(out) * 9 * in);
    for (int o = 0; o < out; ++o)
      for (int i = 0; i < in; ++i)
        for (int tap = 0; tap < 9; ++tap)
          arranged[(std::size_t(o) * 9 + tap) * in + i] =
              layer.weights[(std::size_t(o) * in + i) * 9 + tap];
    return weights_.emplace(index, std::move(arranged)).first->second;
  }

  EigenChoices choices_;
  struct Kernel {
    std::ptrdiff_t (*blockingFloats)(const eigen_kernel::Band&);
    void (*convolveBand)(const eigen_kernel::Band&);
  } kernel_{};
  std::map<int, std::vector<float>> weights_;
};

}  // namespace

std::unique_ptr<Convolutions> makeEigenConvolutions(EigenChoices choices) {
  return std::make_unique<EigenConvolutions>(choices);
}
