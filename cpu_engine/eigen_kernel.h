#pragma once
// One band of rows of a 3×3 convolution on Eigen's matrix product, for
// tensors kept plane after plane. The input's rows of the band (and one
// above and below) are copied into a buffer padded with a column of zeros on
// each side; there the window's nine taps are nine shifts of the same
// planes, so the convolution is nine matrix products [out × in] × [in ×
// pixels] summed, with no unfolding of the windows (or, with `unfold`, one
// product after unfolding just this band). Each pixel row yields two
// columns of waste, dropped when the band is written out.
//
// The same source is compiled twice, with AVX2 and FMA and without, each
// into a namespace of its own (Eigen's too), and the caller picks by the CPU
// (convolution-eigen.cpp): no instruction the CPU lacks ever runs.

namespace eigen_kernel {

struct Band {
  const float* weights = nullptr;  // [out][tap][in], tap = 3 × row + column
  const float* bias = nullptr;     // [out]
  int in = 0, out = 0;
  bool leaky = false;
  float slope = 0;
  const float* input = nullptr;  // in × height × width
  float* output = nullptr;       // out × height × width
  int width = 0, height = 0;
  int top = 0, rows = 0;  // the band's rows of the output
  bool unfold = false;
  // Scratch of paddedFloats, productFloats and (when unfolding) unfoldedFloats.
  float* padded = nullptr;
  float* product = nullptr;
  float* unfolded = nullptr;
};

inline long paddedFloats(const Band& band) {
  return long(band.in) * (band.rows + 2) * (band.width + 2) + 2;
}
inline long productFloats(const Band& band) {
  return long(band.out) * band.rows * (band.width + 2);
}
inline long unfoldedFloats(const Band& band) {
  return band.unfold ? 9L * band.in * band.rows * (band.width + 2) : 0;
}

}  // namespace eigen_kernel

namespace eigen_avx2 {
void convolveBand(const eigen_kernel::Band& band);
}
namespace eigen_baseline {
void convolveBand(const eigen_kernel::Band& band);
}
