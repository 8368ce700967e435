#include "cpu_engine/network/mixed_precision.h"

#include <vector>

namespace {

class MixedConvolutions final : public Convolutions {
 public:
  MixedConvolutions(std::unique_ptr<Convolutions> bf16, std::unique_ptr<Convolutions> fp32,
                    const Model& model)
      : bf16_(std::move(bf16)), fp32_(std::move(fp32)), inBf16_(model.layers.size(), false) {
    int convolutions = 0;
    for (const Layer& layer : model.layers) convolutions += layer.kind == LayerKind::convolution;
    int convolution = 0;
    for (std::size_t index = 0; index < model.layers.size(); ++index) {
      const Layer& layer = model.layers[index];
      if (layer.kind != LayerKind::convolution) continue;
      inBf16_[index] = bf16Holds(layer, convolution++, convolutions);
    }
  }

  int group() const override { return fp32_->group(); }

  Result<void> convolve(int index, const Layer& layer, const Tensor& input,
                        const Tensor& output) override {
    bool bf16 = index >= 0 && static_cast<std::size_t>(index) < inBf16_.size() && inBf16_[index];
    return (bf16 ? bf16_ : fp32_)->convolve(index, layer, input, output);
  }

 private:
  std::unique_ptr<Convolutions> bf16_, fp32_;
  std::vector<bool> inBf16_;  // per layer of the model
};

}  // namespace

// The trunk of the upscaling model: a first convolution, 23 residual blocks
// of 3 dense blocks of 5 convolutions (64/96/128/160→32, then 192→64), a
// last one. Measured on the pictures of tests/cpu_engine/fast_paths_test.cpp
// (smooth ramps, hard edges, fine texture, 40²; the bound: 0.1 % of pixels
// more than 2 levels from fp32, none more than 8) and on 56² of a smooth
// plasma and 64² of a drawing, the share of pixels more than 2 levels off,
// the worst, and the trunk's speed over fp32 on a 660² window (4 cores):
// - all in bf16: ramps 0.22 %, edges 0.19 % (worst 5), plasma 0.86 % (8); 1.33×.
// - one position of every dense block alone: 64..160→32 each 0.004-0.02 %
//   (worst 3); 192→64 0.18 % (worst 6): the one that spreads furthest, and
//   where bf16 gains least, fp32 having our Winograd there (1.67×).
// - early blocks weigh more than late ones: any two blocks of the first 12
//   alone put up to 0.055 % of the ramps off, of the last 10 none.
// - everything from block N on: N = 8 0.070 % (edges), plasma 0.19 %;
//   N = 14 0.035 % (worst 5), plasma 0.078 %; 1.15×.
// - 64..160→32 from block N on, 192→64 in fp32: N = 4 0.13 %; N = 6 0.062 %;
//   N = 8 0.012 % (worst 3), plasma 0.092 % (5), drawing 0.023 %; 1.14×;
//   N = 10 0.016 %, plasma 0.056 %; 1.11×.
bool bf16Holds(const Layer& layer, int convolution, int convolutions) {
  constexpr int blocks = 23, fp32Blocks = 8;
  bool narrowDense = layer.outChannels == 32 && layer.inChannels >= 64 && layer.inChannels <= 160;
  // Past the first convolution and fp32Blocks residual blocks of 15.
  return narrowDense && convolution * blocks >= fp32Blocks * convolutions;
}

std::unique_ptr<Convolutions> withBf16WhereHolds(std::unique_ptr<Convolutions> bf16,
                                                 std::unique_ptr<Convolutions> fp32,
                                                 const Model& model) {
  return std::make_unique<MixedConvolutions>(std::move(bf16), std::move(fp32), model);
}
