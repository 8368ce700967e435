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
// The same source is compiled three times, with AVX-512, with AVX2 and FMA
// and with neither, each into a namespace of its own (Eigen's too), and the
// caller picks by the CPU (instructions.h): no instruction the CPU
// lacks ever runs.

#include <cstddef>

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
  // Scratch of paddedFloats, productFloats, (when unfolding) unfoldedFloats
  // and the kernel's blockingFloats.
  float* padded = nullptr;
  float* product = nullptr;
  float* unfolded = nullptr;
  float* blocking = nullptr;
};

inline std::ptrdiff_t paddedFloats(const Band& band) {
  return std::ptrdiff_t(band.in) * (band.rows + 2) * (band.width + 2) + 2;
}
inline std::ptrdiff_t productFloats(const Band& band) {
  return std::ptrdiff_t(band.out) * band.rows * (band.width + 2);
}
inline std::ptrdiff_t unfoldedFloats(const Band& band) {
  return band.unfold ? std::ptrdiff_t(9) * band.in * band.rows * (band.width + 2) : 0;
}

// c = a × b, [rows × depth] × [depth × columns], on one thread; b row-major,
// a and c row-major or (aByColumns, cByColumns) column after column.
struct Product {
  int rows = 0, columns = 0, depth = 0;
  const float* a = nullptr;
  std::ptrdiff_t aStride = 0;  // between a's rows, or its columns with aByColumns
  bool aByColumns = false;
  bool cByColumns = false;
  const float* b = nullptr;
  std::ptrdiff_t bStride = 0;
  float* c = nullptr;
  std::ptrdiff_t cStride = 0;  // between c's rows, or its columns with cByColumns
  float* blocking = nullptr;   // scratch of the copy's productBlockingFloats
};

}  // namespace eigen_kernel

// Each copy: the scratch its matrix product packs its panels in, and the
// band; a product of its own.
#define EIGEN_KERNEL_COPY(space)                                          \
  namespace space {                                                       \
  std::ptrdiff_t blockingFloats(const eigen_kernel::Band& band);          \
  void convolveBand(const eigen_kernel::Band& band);                      \
  std::ptrdiff_t productBlockingFloats(int rows, int columns, int depth); \
  void multiply(const eigen_kernel::Product& product);                    \
  }
EIGEN_KERNEL_COPY(eigen_avx512)
EIGEN_KERNEL_COPY(eigen_avx2)
EIGEN_KERNEL_COPY(eigen_baseline)
#undef EIGEN_KERNEL_COPY
