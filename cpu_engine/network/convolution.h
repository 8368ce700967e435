#pragma once
// The one thing the network hands to a library: its 3×3 convolutions (stride
// 1, zero padding 1, bias, optionally leaky ReLU). Each library keeps tensors
// in the layout it computes fastest on, and the network walks its graph over
// that layout (network.cpp): a tensor whose channels are a multiple of the
// library's group holds `group` channels side by side per pixel, a plane of
// such pixels per group (group 1: plane after plane); any other tensor (a
// picture of 3 channels) is kept plane after plane. Either way the channels
// from a multiple of the group on are one contiguous stretch, a tensor of
// their own, which makes concatenation free.

#include <memory>
#include <string>
#include <vector>

#include "cpu_engine/model/model.h"
#include "platform/result.h"

// A tensor in memory: `channels` planes of width × height, grouped as above.
struct Tensor {
  float* data = nullptr;
  int channels = 0;
  int width = 0;
  int height = 0;
  int group = 1;  // channels side by side per pixel
};

// A tensor summed into a convolution's result as it is written (the dense
// blocks' residuals): one pass over the result fewer than a sum after it.
struct Addend {
  Tensor tensor;  // of the output's channels, size and layout
  float convolutionScale = 1, addendScale = 1;
};

class Convolutions {
 public:
  virtual ~Convolutions() = default;
  // The channels side by side per pixel in the tensors this library prefers.
  virtual int group() const = 0;
  // `output` = the convolution `layer` (the model's layer of that index) of
  // `input`; both of the same size, neither overlapping the other.
  virtual Result<void> convolve(int index, const Layer& layer, const Tensor& input,
                                const Tensor& output) = 0;
  // Whether convolveAndAdd takes `layer`.
  virtual bool adds(const Layer& /*layer*/) const { return false; }
  // `output` = convolutionScale × the convolution + addendScale × the addend,
  // which overlaps neither tensor.
  virtual Result<void> convolveAndAdd(int /*index*/, const Layer& /*layer*/,
                                      const Tensor& /*input*/, const Tensor& /*output*/,
                                      const Addend& /*addend*/) {
    return Error{"network: this library adds nothing to its convolutions"};
  }
};

enum class ConvolutionLibrary {
  onednn,         // oneDNN's kernels, which pick the CPU's widest instructions (Linux)
  onednnBf16,     // the same in bf16 with fp32 sums, where the CPU has bf16 dot products
  eigen,          // Eigen's matrix product, nine shifted products per convolution
  eigenBaseline,  // the same without AVX2 and FMA, as it runs where the CPU lacks them
};

// Each library's own file makes its convolutions.
// Linux builds only:
std::unique_ptr<Convolutions> makeOnednnConvolutions(bool bf16 = false);
bool onednnHasBf16();  // whether this CPU has what oneDNN's bf16 kernels need
struct EigenChoices {
  bool unfold = false;    // unfold each band's windows, one product in place of nine
  int bandPixels = 4096;  // pixels of a band (whole rows, at least one)
  bool baseline = false;  // the kernels for CPUs without AVX2 and FMA, even where it has them
};
std::unique_ptr<Convolutions> makeEigenConvolutions(EigenChoices choices = {});

// The libraries of this build that run on this CPU, the fastest first.
std::vector<ConvolutionLibrary> librariesOfThisBuild();
// The library this platform runs on (the fastest in fp32, bench/cpu-convolutions.sh).
ConvolutionLibrary fastestLibrary();
// The library for the network's trunk, which does nine tenths of the work:
// the fastest whose results stay within 0.1 % of pixels more than 2 levels
// from fp32's, none more than 8 (tests/cpu_engine/fast_paths_test.cpp).
// Not bf16, twice as fast: it puts 0.2 % of pixels of hard edges and steep
// ramps more than 2 levels off (bench/cpu-engine.sh measures it).
ConvolutionLibrary trunkLibrary();
// Fails when this build lacks the library.
Result<std::unique_ptr<Convolutions>> makeConvolutions(ConvolutionLibrary library);
std::string nameOf(ConvolutionLibrary library);
