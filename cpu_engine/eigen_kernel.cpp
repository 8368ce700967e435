// Compiled once per instruction set (see eigen_kernel.h): the build names
// this copy's namespace (EIGEN_KERNEL_NAMESPACE) and renames Eigen's own for
// it (a macro `Eigen`), so that Eigen's templates, compiled with different
// instructions in each copy, are never merged by the linker.

#include "cpu_engine/eigen_kernel.h"

#include <cstring>

#include <Eigen/Core>

namespace EIGEN_KERNEL_NAMESPACE {

namespace {

using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstView = Eigen::Map<const RowMatrix, Eigen::Unaligned, Eigen::OuterStride<>>;
using View = Eigen::Map<RowMatrix, Eigen::Unaligned, Eigen::OuterStride<>>;

// Fills the padded planes with the band's rows and one more above and below. Rows outside the
// picture become zeros: with top 0, the first row has y = -1.
void pad(const eigen_kernel::Band& band) {
  long rowFloats = band.width + 2;
  long plane = (band.rows + 2) * rowFloats;
  for (int c = 0; c < band.in; ++c) {
    for (int r = 0; r < band.rows + 2; ++r) {
      float* to = band.padded + c * plane + r * rowFloats;
      int y = band.top - 1 + r;
      if (y < 0 || y >= band.height) {
        std::memset(to, 0, rowFloats * sizeof(float));
        continue;
      }
      to[0] = 0;
      std::memcpy(to + 1, band.input + (long(c) * band.height + y) * band.width,
                  band.width * sizeof(float));
      to[band.width + 1] = 0;
    }
  }
  // The last taps of the last row read two floats past the last plane.
  band.padded[band.in * plane] = band.padded[band.in * plane + 1] = 0;
}

}  // namespace

// The caller supplies scratch of the sizes given in the header. Only rows top to top + rows - 1 of
// each output plane are written.
void convolveBand(const eigen_kernel::Band& band) {
  pad(band);
  long rowFloats = band.width + 2;
  long plane = (band.rows + 2) * rowFloats;
  // The two padding columns are counted in, so that a plane of the product has the same row length
  // as the padded input and a shift is just another start address.
  long pixels = band.rows * rowFloats;
  View product(band.product, band.out, pixels, Eigen::OuterStride<>(pixels));
  if (band.unfold) {
    // Rows are laid out by tap, then channel, matching the order of each output's weights.
    for (int tap = 0; tap < 9; ++tap)
      for (int c = 0; c < band.in; ++c)
        std::memcpy(band.unfolded + (long(tap) * band.in + c) * pixels,
                    band.padded + c * plane + (tap / 3) * rowFloats + tap % 3,
                    pixels * sizeof(float));
    ConstView weights(band.weights, band.out, 9L * band.in, Eigen::OuterStride<>(9L * band.in));
    ConstView unfolded(band.unfolded, 9L * band.in, pixels, Eigen::OuterStride<>(pixels));
    product.noalias() = weights * unfolded;
  } else {
    // Tap 5 is row 1, column 2 of the window: its view starts at rowFloats + 2, so column x of the
    // product reads picture column x + 1, the right neighbour. The weights' stride of 9 × in picks
    // the same tap for every output channel.
    for (int tap = 0; tap < 9; ++tap) {
      ConstView weights(band.weights + long(tap) * band.in, band.out, band.in,
                        Eigen::OuterStride<>(9L * band.in));
      ConstView shifted(band.padded + (tap / 3) * rowFloats + tap % 3, band.in, pixels,
                        Eigen::OuterStride<>(plane));
      // The first tap assigns, since the scratch may hold old values; the others add to it.
      if (tap == 0)
        product.noalias() = weights * shifted;
      else
        product.noalias() += weights * shifted;
    }
  }
  for (int o = 0; o < band.out; ++o) {
    float bias = band.bias[o];
    for (int r = 0; r < band.rows; ++r) {
      // Steps by the padded row length but reads only width floats, which leaves out the two waste
      // columns at each row's end.
      const float* from = band.product + o * pixels + r * rowFloats;
      float* to = band.output + (long(o) * band.height + band.top + r) * band.width;
      if (band.leaky) {
        for (int x = 0; x < band.width; ++x) {
          float value = from[x] + bias;
          to[x] = value < 0 ? value * band.slope : value;
        }
      } else {
        for (int x = 0; x < band.width; ++x) to[x] = from[x] + bias;
      }
    }
  }
}

}  // namespace EIGEN_KERNEL_NAMESPACE
