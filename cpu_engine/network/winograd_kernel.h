#pragma once
// Winograd's F(4×4, 3×3) for a run of tiles of a 3×3 convolution (stride 1,
// zero padding 1): each 4×4 tile of the output from the 6×6 window of the
// input around it. The window is transformed (Bᵀ d B, 36 values per input
// channel), multiplied at each of the 36 positions by the transformed
// weights (G g Gᵀ) as one matrix product [tiles × in] × [in × out], and the
// 36 sums transformed back (Aᵀ m A) into the tile. 36 multiply-adds per
// channel pair and tile in place of direct's 144, for transforms that cost
// a few adds per value.
//
// The transforms work on every channel of a tile at once, channels
// innermost, in loops the compiler vectorises; the source is compiled once
// per instruction set, each copy in a namespace of its own (as
// eigen_kernel.h), and the caller picks by the CPU.

#include <cstddef>

namespace winograd {

inline constexpr int tileSide = 4;
inline constexpr int windowSide = tileSide + 2;
inline constexpr int positions = windowSide * windowSide;

// A run of tiles, numbered row after row over the output, and where it lives.
struct Run {
  // Tensors as convolution.h keeps them: `group` channels side by side per pixel.
  const float* input = nullptr;
  int in = 0, inGroup = 1;
  float* output = nullptr;
  int out = 0, outGroup = 1;
  int width = 0, height = 0;
  int first = 0, tiles = 0;
  const float* weights = nullptr;  // [position][in][out], transformed
  const float* bias = nullptr;     // [out]
  bool leaky = false;
  float slope = 0;
  // When given: output = scale × the convolution + addendScale × addend, a
  // tensor of the output's size and layout.
  const float* addend = nullptr;
  float scale = 1, addendScale = 1;
  // Scratch: the transformed windows [tile][position][in] (input kept as
  // planes: [position][in][tile], windowsByChannel), the products
  // [tile][position][out] (output kept as planes: [position][out][tile],
  // productsByChannel), each position's a strided matrix, and room for one
  // tile's steps (planes: for a row of the run's tiles).
  float* windows = nullptr;
  float* products = nullptr;
  float* window = nullptr;
};

inline int tilesAcross(int width) {
  return (width + tileSide - 1) / tileSide;
}
inline std::ptrdiff_t windowsFloats(const Run& run) {
  return std::ptrdiff_t(positions) * run.tiles * run.in;
}
inline std::ptrdiff_t productsFloats(const Run& run) {
  return std::ptrdiff_t(positions) * run.tiles * run.out;
}
// Input kept as planes is transformed a row of tiles at a time, tiles
// innermost, reading each plane's rows in stretches: a tile at a time,
// channels innermost, read one float of every plane per pixel, and took a
// third of the convolution's time.
inline bool windowsByChannel(const Run& run) {
  return run.inGroup == 1;
}
// And output kept as planes is written a row of tiles at a time, from
// products as [position][out][tile].
inline bool productsByChannel(const Run& run) {
  return run.outGroup == 1;
}
inline std::ptrdiff_t windowFloats(const Run& run) {
  std::ptrdiff_t tile = std::ptrdiff_t(2 * positions) * (run.in > run.out ? run.in : run.out);
  // Six picture rows, their transforms, and the four phases of a row's columns.
  std::ptrdiff_t row = 2 * windowSide * (std::ptrdiff_t(tileSide) * run.tiles + 4) +
                       tileSide * (std::ptrdiff_t(run.tiles) + 1);
  return tile > row ? tile : row;
}

}  // namespace winograd

// Each copy: the windows of the run's tiles transformed into `windows`, and
// the products turned into the output's tiles (bias and leaky ReLU applied).
#define WINOGRAD_KERNEL_COPY(space)                 \
  namespace space {                                 \
  void transformWindows(const winograd::Run& run);  \
  void transformProducts(const winograd::Run& run); \
  }
WINOGRAD_KERNEL_COPY(winograd_avx512)
WINOGRAD_KERNEL_COPY(winograd_avx2)
WINOGRAD_KERNEL_COPY(winograd_baseline)
#undef WINOGRAD_KERNEL_COPY
