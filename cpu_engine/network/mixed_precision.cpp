#include "cpu_engine/network/mixed_precision.h"

#include <vector>

namespace {

class MixedConvolutions final : public Convolutions {
 public:
  MixedConvolutions(std::unique_ptr<Convolutions> bf16, std::unique_ptr<Convolutions> fp32,
                    const Model& model, const Bf16Choice& choice)
      : bf16_(std::move(bf16)), fp32_(std::move(fp32)), inBf16_(model.layers.size(), false) {
    int convolutions = 0;
    for (const Layer& layer : model.layers) convolutions += layer.kind == LayerKind::convolution;
    int convolution = 0;
    for (std::size_t index = 0; index < model.layers.size(); ++index) {
      const Layer& layer = model.layers[index];
      if (layer.kind != LayerKind::convolution) continue;
      inBf16_[index] = choice(layer, convolution++, convolutions);
    }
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
  Convolutions& libraryFor(int index) const {
    bool bf16 = index >= 0 && static_cast<std::size_t>(index) < inBf16_.size() && inBf16_[index];
    return bf16 ? *bf16_ : *fp32_;
  }

  std::unique_ptr<Convolutions> bf16_, fp32_;
  std::vector<bool> inBf16_;  // per layer of the model
};

}  // namespace

// The trunk of the upscaling model: a first convolution, 23 residual blocks
// of 3 dense blocks of 5 convolutions (64/96/128/160→32, then 192→64), a
// last one. Measured against fp32 on the pictures of fast_paths_test (smooth
// ramps, hard edges, fine texture, 40²; the bound: at most 0.1 % of pixels
// more than 2 levels off, none more than 8), the largest share of the three
// and its worst; on a 1 MP smooth plasma (bench/peers.sh's photo) and on
// 48² of grey pixel noise; and the trunk's speed over fp32 (with our
// Winograd) on a 660² window, 4 of 15 busy cores (bench/cpu-convolutions.sh):
// - all of it: 0.22 % (worst 5), plasma 1.6 % (26), noise 8.4 %; 1.47×.
// - one position of every dense block alone: 64..160→32 each 0.004-0.02 %
//   (worst 3), 192→64 0.18 % (worst 6): it spreads furthest.
// - early blocks weigh more than late ones: two blocks of the first 12 alone
//   put up to 0.055 % of the ramps off, two of the last 10 none.
// - 64..160→32 from block 8 on, 192→64 in fp32: 0.012 % (worst 3), but the
//   plasma 0.107 % (12), noise 1.8 %; 1.1-1.14×. From block 12 on: 0.004 %,
//   plasma 0.053 % (10); from 16 on: plasma 0.016 % (13).
// - all five from block 16 on: 0.023 % (worst 4), plasma 0.025 % (9), noise
//   0.56 %; from block 18 on: 0.004 % (worst 3), plasma 0.005 % (7), noise
//   0.17 % (4); 1.05-1.08×. The one mix within the bound on the plasma too.
// The plasma's worst pixel is a lottery once anything is rounded (9 to 13
// levels with a sixth of the trunk or less in bf16), and so is the share on
// noise: fp32 keeps both at 1 level.
bool bf16Holds(const Layer& layer, int convolution, int convolutions) {
  constexpr int firstInBf16 = 18;
  bool dense = (layer.outChannels == 32 && layer.inChannels >= 64 && layer.inChannels <= 160) ||
               (layer.inChannels == 192 && layer.outChannels == 64);
  return dense && residualBlockOf(convolution, convolutions) >= firstInBf16;
}

int residualBlockOf(int convolution, int convolutions) {
  constexpr int blocks = 23;
  if (convolution <= 0) return 0;
  if (convolution >= convolutions - 1) return blocks;
  return (convolution - 1) * blocks / (convolutions - 2);
}

std::unique_ptr<Convolutions> withBf16Where(std::unique_ptr<Convolutions> bf16,
                                            std::unique_ptr<Convolutions> fp32, const Model& model,
                                            const Bf16Choice& choice) {
  return std::make_unique<MixedConvolutions>(std::move(bf16), std::move(fp32), model, choice);
}
