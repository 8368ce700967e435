// Compiled once per instruction set (see eigen_kernel.h): the build names
// this copy's namespace (EIGEN_KERNEL_NAMESPACE) and renames Eigen's own for
// it (a macro `Eigen`), so that Eigen's templates, compiled with different
// instructions in each copy, are never merged by the linker.

#include "cpu_engine/network/eigen_kernel.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <Eigen/Core>

namespace EIGEN_KERNEL_NAMESPACE {

namespace {

using Eigen::Index;

// Floats rounded up to a whole cache line, so that what follows stays aligned.
Index lines(Index floats) {
  return (floats + 15) / 16 * 16;
}

// The packed panels of Eigen's matrix product in memory of ours. Eigen's own
// product asks the heap for them at every call, and a large block from the
// Windows heap is fresh pages from the system each time: under Wine that
// cost a third of the speed on two cores.
class Blocking : public Eigen::internal::level3_blocking<float, float> {
 public:
  // For [rows × depth] × [depth × columns], the result row-major: Eigen
  // computes its transpose, a product of `columns` rows.
  Blocking(Index rows, Index columns, Index depth) {
    m_mc = columns;
    m_nc = rows;
    m_kc = depth;
    Eigen::internal::computeProductBlockingSizes<float, float, 1>(m_kc, m_mc, m_nc, Index(1));
  }
  Index floats() const { return lines(m_mc * m_kc) + lines(m_kc * m_nc); }
  void use(float* aligned) {
    m_blockA = aligned;
    m_blockB = aligned + lines(m_mc * m_kc);
  }
};

// product += weights × source, all row-major with the given strides.
using Product =
    Eigen::internal::general_matrix_matrix_product<Index, float, Eigen::RowMajor, false, float,
                                                   Eigen::RowMajor, false, Eigen::RowMajor, 1>;

// The same with a and c in either order.
template <int aOrder, int cOrder>
using ProductIn = Eigen::internal::general_matrix_matrix_product<Index, float, aOrder, false, float,
                                                                 Eigen::RowMajor, false, cOrder, 1>;

Index depthOf(const eigen_kernel::Band& band) {
  return band.unfold ? 9 * Index(band.in) : band.in;
}
Index pixelsOf(const eigen_kernel::Band& band) {
  return Index(band.rows) * (band.width + 2);
}

void pad(const eigen_kernel::Band& band) {
  std::ptrdiff_t rowFloats = band.width + 2;
  std::ptrdiff_t plane = (band.rows + 2) * rowFloats;
  for (int c = 0; c < band.in; ++c) {
    for (int r = 0; r < band.rows + 2; ++r) {
      float* to = band.padded + c * plane + r * rowFloats;
      int y = band.top - 1 + r;
      if (y < 0 || y >= band.height) {
        std::memset(to, 0, rowFloats * sizeof(float));
        continue;
      }
      to[0] = 0;
      std::memcpy(to + 1, band.input + (std::ptrdiff_t(c) * band.height + y) * band.width,
                  band.width * sizeof(float));
      to[band.width + 1] = 0;
    }
  }
  // The last taps of the last row read two floats past the last plane.
  band.padded[band.in * plane] = band.padded[band.in * plane + 1] = 0;
}

}  // namespace

std::ptrdiff_t blockingFloats(const eigen_kernel::Band& band) {
  return Blocking(band.out, pixelsOf(band), depthOf(band)).floats() + 16;
}

void convolveBand(const eigen_kernel::Band& band) {
  pad(band);
  std::ptrdiff_t rowFloats = band.width + 2;
  std::ptrdiff_t plane = (band.rows + 2) * rowFloats;
  Index pixels = pixelsOf(band);
  Blocking blocking(band.out, pixels, depthOf(band));
  auto at = reinterpret_cast<std::uintptr_t>(band.blocking);
  blocking.use(reinterpret_cast<float*>((at + 63) / 64 * 64));
  // The bias first; the taps' products are added to it.
  for (int o = 0; o < band.out; ++o) std::fill_n(band.product + o * pixels, pixels, band.bias[o]);
  if (band.unfold) {
    for (int tap = 0; tap < 9; ++tap)
      for (int c = 0; c < band.in; ++c)
        std::memcpy(band.unfolded + (std::ptrdiff_t(tap) * band.in + c) * pixels,
                    band.padded + c * plane + (tap / 3) * rowFloats + tap % 3,
                    pixels * sizeof(float));
    Product::run(band.out, pixels, 9 * Index(band.in), band.weights, 9 * Index(band.in),
                 band.unfolded, pixels, band.product, 1, pixels, 1.f, blocking);
  } else {
    for (int tap = 0; tap < 9; ++tap)
      Product::run(band.out, pixels, band.in, band.weights + Index(tap) * band.in,
                   9 * Index(band.in), band.padded + (tap / 3) * rowFloats + tap % 3, plane,
                   band.product, 1, pixels, 1.f, blocking);
  }
  for (int o = 0; o < band.out; ++o) {
    for (int r = 0; r < band.rows; ++r) {
      const float* from = band.product + o * pixels + r * rowFloats;
      float* to = band.output + (std::ptrdiff_t(o) * band.height + band.top + r) * band.width;
      if (band.leaky) {
        // Without a branch, which on features of both signs is mispredicted half the time.
        for (int x = 0; x < band.width; ++x)
          to[x] = std::max(from[x], 0.f) + band.slope * std::min(from[x], 0.f);
      } else {
        std::memcpy(to, from, band.width * sizeof(float));
      }
    }
  }
}

// Room for either order of the result: with c column after column Eigen
// computes the product itself, its panels the other way round.
std::ptrdiff_t productBlockingFloats(int rows, int columns, int depth) {
  return std::max(Blocking(rows, columns, depth).floats(),
                  Blocking(columns, rows, depth).floats()) +
         16;
}

template <int aOrder, int cOrder>
void multiplyIn(const eigen_kernel::Product& product, Blocking& blocking) {
  ProductIn<aOrder, cOrder>::run(product.rows, product.columns, product.depth, product.a,
                                 product.aStride, product.b, product.bStride, product.c, 1,
                                 product.cStride, 1.f, blocking);
}

void multiply(const eigen_kernel::Product& product) {
  Blocking blocking = product.cByColumns ? Blocking(product.columns, product.rows, product.depth)
                                         : Blocking(product.rows, product.columns, product.depth);
  auto at = reinterpret_cast<std::uintptr_t>(product.blocking);
  blocking.use(reinterpret_cast<float*>((at + 63) / 64 * 64));
  if (product.cByColumns)
    for (int column = 0; column < product.columns; ++column)
      std::fill_n(product.c + column * product.cStride, product.rows, 0.f);
  else
    for (int r = 0; r < product.rows; ++r)
      std::fill_n(product.c + r * product.cStride, product.columns, 0.f);
  using Eigen::ColMajor, Eigen::RowMajor;
  if (product.aByColumns)
    product.cByColumns ? multiplyIn<ColMajor, ColMajor>(product, blocking)
                       : multiplyIn<ColMajor, RowMajor>(product, blocking);
  else
    product.cByColumns ? multiplyIn<RowMajor, ColMajor>(product, blocking)
                       : multiplyIn<RowMajor, RowMajor>(product, blocking);
}

}  // namespace EIGEN_KERNEL_NAMESPACE
