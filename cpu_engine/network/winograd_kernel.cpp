// Compiled once per instruction set (see winograd_kernel.h): the build names
// this copy's namespace (WINOGRAD_KERNEL_NAMESPACE). The matrices are
// Lavin's for F(4×4, 3×3), points 0, ±1, ±2; each row of Bᵀ and Aᵀ is written
// out as its few adds over whole rows of channels.

#include <algorithm>
#include <cstring>

#include "cpu_engine/network/winograd_kernel.h"

namespace WINOGRAD_KERNEL_NAMESPACE {

namespace {

using winograd::positions;
using winograd::Run;
using winograd::tileSide;
using winograd::windowSide;

// Sixteen channels at a time in the widest vectors of the instruction set
// this copy is built for (one AVX-512 register, two AVX2 ones, four SSE
// ones). Written out, because GCC leaves the loops below scalar: it cannot
// prove that rows a run-time stride apart do not overlap. Eight at a time
// where fewer are left: oneDNN's layout on AVX2 groups eight.
using Lanes = float __attribute__((vector_size(64)));
using HalfLanes = float __attribute__((vector_size(32)));
constexpr int lanes = sizeof(Lanes) / sizeof(float);
constexpr int halfLanes = sizeof(HalfLanes) / sizeof(float);

// Passed by reference: a 64-byte vector by value would change the calling
// convention between the copies.
template <class T>
inline void load(T& value, const float* from) {
  std::memcpy(&value, from, sizeof value);
}
template <class T>
inline void store(float* to, const T& value) {
  std::memcpy(to, &value, sizeof value);
}

// The six rows from[k·stride], a channel or `lanes` of them.
template <class T>
inline void loadRows(T& v0, T& v1, T& v2, T& v3, T& v4, T& v5, const float* from,
                     std::ptrdiff_t stride) {
  load(v0, from), load(v1, from + stride), load(v2, from + 2 * stride), load(v3, from + 3 * stride),
      load(v4, from + 4 * stride), load(v5, from + 5 * stride);
}

// r[i·rs] = (Bᵀ z)[i], a channel or `lanes` of them.
template <class T>
inline void storeInputTransform(float* __restrict r, std::ptrdiff_t rs, const T& z0, const T& z1,
                                const T& z2, const T& z3, const T& z4, const T& z5) {
  store<T>(r, 4.f * z0 - 5.f * z2 + z4);
  store<T>(r + rs, -4.f * (z1 + z2) + z3 + z4);
  store<T>(r + 2 * rs, 4.f * (z1 - z2) - z3 + z4);
  store<T>(r + 3 * rs, 2.f * (z3 - z1) - z2 + z4);
  store<T>(r + 4 * rs, 2.f * (z1 - z3) - z2 + z4);
  store<T>(r + 5 * rs, 4.f * z1 - 5.f * z3 + z5);
}

// r[i·rs] = (Bᵀ z)[i] for the six rows z[k·zs], a channel or `lanes` of them.
template <class T>
inline void inputColumn(const float* __restrict z, std::ptrdiff_t zs, float* __restrict r,
                        std::ptrdiff_t rs) {
  T z0, z1, z2, z3, z4, z5;
  loadRows(z0, z1, z2, z3, z4, z5, z, zs);
  storeInputTransform(r, rs, z0, z1, z2, z3, z4, z5);
}

// r[i·rs + c] = (Bᵀ z)[i] for the six rows z[k·zs + c], c < n.
[[gnu::always_inline]] inline void inputRows(const float* __restrict z, std::ptrdiff_t zs,
                                             float* __restrict r, std::ptrdiff_t rs, int n) {
  int c = 0;
  for (; c + lanes <= n; c += lanes) inputColumn<Lanes>(z + c, zs, r + c, rs);
  for (; c + halfLanes <= n; c += halfLanes) inputColumn<HalfLanes>(z + c, zs, r + c, rs);
  for (; c < n; ++c) inputColumn<float>(z + c, zs, r + c, rs);
}

// r[i·rs] = (Aᵀ m)[i] for the six rows m[k·ms], a channel or `lanes` of them.
template <class T>
inline void outputColumn(const float* __restrict m, std::ptrdiff_t ms, float* __restrict r,
                         std::ptrdiff_t rs) {
  T m0, m1, m2, m3, m4, m5;
  loadRows(m0, m1, m2, m3, m4, m5, m, ms);
  T sum12 = m1 + m2, difference12 = m1 - m2, sum34 = m3 + m4, difference34 = m3 - m4;
  store<T>(r, m0 + sum12 + sum34);
  store<T>(r + rs, difference12 + 2.f * difference34);
  store<T>(r + 2 * rs, sum12 + 4.f * sum34);
  store<T>(r + 3 * rs, difference12 + 8.f * difference34 + m5);
}

// r[i·rs + c] = (Aᵀ m)[i] for the six rows m[k·ms + c], c < n.
[[gnu::always_inline]] inline void outputRows(const float* __restrict m, std::ptrdiff_t ms,
                                              float* __restrict r, std::ptrdiff_t rs, int n) {
  int c = 0;
  for (; c + lanes <= n; c += lanes) outputColumn<Lanes>(m + c, ms, r + c, rs);
  for (; c + halfLanes <= n; c += halfLanes) outputColumn<HalfLanes>(m + c, ms, r + c, rs);
  for (; c < n; ++c) outputColumn<float>(m + c, ms, r + c, rs);
}

// v += bias, then the negative values times `slope`: without a branch, which
// on a picture's features the CPU would mispredict half the time.
inline void addBiasAndSlope(float* __restrict v, const float* __restrict bias, float slope, int n) {
  for (int k = 0; k < n; ++k) {
    float value = v[k] + bias[k];
    v[k] = std::max(value, 0.f) + slope * std::min(value, 0.f);
  }
}

// Where channel c of pixel (x, y) lies, as convolution.h keeps tensors.
inline std::ptrdiff_t indexOf(int c, int x, int y, int group, int width, int height) {
  return ((std::ptrdiff_t(c / group) * height + y) * width + x) * group + c % group;
}

// Copies the `group` channels of a pixel, a count known at compile time
// where the libraries' layouts fix it, so that the copy is a few moves.
template <int group>
inline void copyGroup(const float* from, float* to, int count) {
  if constexpr (group > 0)
    std::memcpy(to, from, group * sizeof(float));
  else
    std::memcpy(to, from, count * sizeof(float));
}

// The 6×6 window around tile (tx, ty), zeros outside the picture, as
// [position][channel]. `group` 0: any count, run.inGroup.
template <int group>
void gatherWindow(const Run& run, int tx, int ty, float* window) {
  int left = tx * tileSide - 1, top = ty * tileSide - 1;
  int step = group > 0 ? group : run.inGroup;
  for (int i = 0; i < windowSide; ++i) {
    int y = top + i;
    for (int j = 0; j < windowSide; ++j) {
      int x = left + j;
      float* to = window + std::ptrdiff_t(i * windowSide + j) * run.in;
      if (y < 0 || y >= run.height || x < 0 || x >= run.width) {
        std::fill_n(to, run.in, 0.f);
        continue;
      }
      const float* from = run.input + indexOf(0, x, y, step, run.width, run.height);
      std::ptrdiff_t chunk = std::ptrdiff_t(run.width) * run.height * step;
      for (int c = 0; c < run.in; c += step, from += chunk) copyGroup<group>(from, to + c, step);
    }
  }
}

// values = scale × values + addendScale × the addend's pixel (x, y), every output channel.
template <int group>
void addPixel(const Run& run, int x, int y, float* __restrict values) {
  int step = group > 0 ? group : run.outGroup;
  const float* from = run.addend + indexOf(0, x, y, step, run.width, run.height);
  std::ptrdiff_t chunk = std::ptrdiff_t(run.width) * run.height * step;
  for (int k = 0; k < run.out; k += step, from += chunk)
    for (int c = 0; c < step; ++c)
      values[k + c] = run.scale * values[k + c] + run.addendScale * from[c];
}

// The tile's pixel (x, y) of every output channel into the output.
template <int group>
void scatterPixel(const Run& run, int x, int y, const float* values) {
  int step = group > 0 ? group : run.outGroup;
  float* to = run.output + indexOf(0, x, y, step, run.width, run.height);
  std::ptrdiff_t chunk = std::ptrdiff_t(run.width) * run.height * step;
  for (int k = 0; k < run.out; k += step, to += chunk) copyGroup<group>(values + k, to, step);
}

// Whether tile (tx, ty)'s window lies inside the picture, and where it starts.
struct WindowPlace {
  int left, top;
  bool inside;
};
inline WindowPlace windowOf(const Run& run, int tile) {
  int across = winograd::tilesAcross(run.width);
  int left = tile % across * tileSide - 1, top = tile / across * tileSide - 1;
  return {
      left, top,
      left >= 0 && top >= 0 && left + windowSide <= run.width && top + windowSide <= run.height};
}

// Bᵀ d B straight from the input for the windows that lie inside the
// picture, in a layout of groups (group > 1), where a window row of a group
// is 6 × group floats side by side and the six rows are a picture row apart.
// Plane after plane, all the run's tiles in each: six rows streamed at a
// time, which the prefetchers follow, where a tile's every plane at once
// would be six rows per plane, more streams than they track.
template <int group>
void transformInsideWindows(const Run& run) {
  std::ptrdiff_t plane = std::ptrdiff_t(run.width) * run.height * group;
  std::ptrdiff_t pictureRow = std::ptrdiff_t(run.width) * group;
  std::ptrdiff_t tileFloats = std::ptrdiff_t(positions) * run.in;
  float* rows = run.window;  // [6][6][group]
  for (int c = 0; c < run.in; c += group) {
    const float* base = run.input + c / group * plane;
    for (int t = 0; t < run.tiles; ++t) {
      WindowPlace at = windowOf(run, run.first + t);
      if (!at.inside) continue;
      const float* from = base + std::ptrdiff_t(at.top) * pictureRow + at.left * group;
      for (int j = 0; j < windowSide; ++j)
        inputRows(from + j * group, pictureRow, rows + j * group, windowSide * group, group);
      float* into = run.windows + t * tileFloats + c;
      for (int i = 0; i < windowSide; ++i)
        inputRows(rows + i * windowSide * group, group,
                  into + std::ptrdiff_t(i) * windowSide * run.in, run.in, group);
    }
  }
}

template <int group>
void transformWindowsOf(const Run& run) {
  int in = run.in;
  std::ptrdiff_t rowFloats = std::ptrdiff_t(windowSide) * in;
  if constexpr (group > 1) transformInsideWindows<group>(run);
  float* window = run.window;
  float* rows = run.window + std::ptrdiff_t(positions) * in;
  int across = winograd::tilesAcross(run.width);
  for (int t = 0; t < run.tiles; ++t) {
    int tile = run.first + t;
    if (group > 1 && windowOf(run, tile).inside) continue;
    gatherWindow<group>(run, tile % across, tile / across, window);
    // Bᵀ d: each row a sum of whole window rows, every column and channel at once.
    inputRows(window, rowFloats, rows, rowFloats, windowSide * in);
    // (Bᵀ d) B: within each row, the six columns, into the tile's 36 positions.
    float* into = run.windows + std::ptrdiff_t(t) * positions * in;
    for (int i = 0; i < windowSide; ++i)
      inputRows(rows + i * rowFloats, in, into + i * rowFloats, in, in);
  }
}

// The columns of `count` tiles side by side in one transformed picture row:
// phases[p·stride + k] = row[k·tileSide + p], four phases, count + 1 entries
// each (a tile's window reaches two columns into the next tile's). Written
// as one group of four loads, which GCC vectorises with shuffles.
inline void splitPhases(const float* __restrict row, float* __restrict phases,
                        std::ptrdiff_t stride, int count) {
  for (int k = 0; k <= count; ++k) {
    phases[k] = row[k * tileSide];
    phases[stride + k] = row[k * tileSide + 1];
    phases[2 * stride + k] = row[k * tileSide + 2];
    phases[3 * stride + k] = row[k * tileSide + 3];
  }
}

// (Bᵀ d) B for `count` tiles from their phases, r[l·rs + k] for position l
// of the row: the window's columns 0-3 are the tile's phases, 4 and 5 the
// next tile's first two.
inline void inputColumns(const float* __restrict phases, std::ptrdiff_t stride, float* __restrict r,
                         std::ptrdiff_t rs, int count) {
  const float *p0 = phases, *p1 = phases + stride, *p2 = phases + 2 * stride,
              *p3 = phases + 3 * stride;
#pragma GCC ivdep
  for (int k = 0; k < count; ++k) {
    storeInputTransform(r + k, rs, p0[k], p1[k], p2[k], p3[k], p0[k + 1], p1[k + 1]);
  }
}

// The six rows of a plane from `top` under a row of tiles, columns from
// `left` on, into `picture` (rows `line` apart), zeros outside the picture.
void copyRows(const Run& run, const float* source, int top, int left, int from, int to,
              float* picture, std::ptrdiff_t line) {
  for (int i = 0; i < windowSide; ++i) {
    float* into = picture + i * line;
    int y = top + i;
    if (y < 0 || y >= run.height) {
      std::fill_n(into, line, 0.f);
      continue;
    }
    std::fill_n(into, from, 0.f);
    std::memcpy(into + from, source + std::ptrdiff_t(y) * run.width + left + from,
                (to - from) * sizeof(float));
    std::fill(into + to, into + line, 0.f);
  }
}

// Planes (windowsByChannel): the run's tiles a row of tiles at a time, and
// channel by channel: the six picture rows under the tiles copied (zeros
// outside the picture) and transformed (Bᵀ d) along the whole row at once,
// then each transformed row split into its four phases and its tiles'
// columns transformed ((Bᵀ d) B), tiles innermost, into windows as
// [position][channel][tile].
void transformPlanes(const Run& run) {
  int across = winograd::tilesAcross(run.width);
  std::ptrdiff_t plane = std::ptrdiff_t(run.width) * run.height;
  std::ptrdiff_t positionFloats = std::ptrdiff_t(run.in) * run.tiles;
  for (int t = 0; t < run.tiles;) {
    int tile = run.first + t;
    int tx = tile % across, ty = tile / across;
    int count = std::min(run.tiles - t, across - tx);
    int left = tx * tileSide - 1, top = ty * tileSide - 1;
    int span = count * tileSide + 2;
    // The stretch of the span inside the picture: [from, to).
    int from = std::max(0, -left), to = std::min(span, run.width - left);
    float* picture = run.window;                // [6][span + 2]
    std::ptrdiff_t line = span + 2;             // room for the last phases' last entry
    float* rows = picture + windowSide * line;  // [6][span + 2]
    float* phases = rows + windowSide * line;   // [4][count + 1]
    std::ptrdiff_t phase = count + 1;
    bool rowsInside = top >= 0 && top + windowSide <= run.height;
    for (int c = 0; c < run.in; ++c) {
      const float* source = run.input + c * plane;
      if (rowsInside) {
        // Straight from the plane, the columns outside the picture zeros:
        // copied first, the copy took a seventh of the engine's time, and a
        // quarter under Wine (its msvcrt's memcpy), waiting on memory.
        inputRows(source + std::ptrdiff_t(top) * run.width + left + from, run.width, rows + from,
                  line, to - from);
        for (int k = 0; k < windowSide; ++k) {
          std::fill_n(rows + k * line, from, 0.f);
          std::fill(rows + k * line + to, rows + (k + 1) * line, 0.f);
        }
      } else {
        copyRows(run, source, top, left, from, to, picture, line);
        inputRows(picture, line, rows, line, static_cast<int>(line));
      }
      for (int i = 0; i < windowSide; ++i) {
        splitPhases(rows + i * line, phases, phase, count);
        inputColumns(phases, phase,
                     run.windows + i * windowSide * positionFloats + c * run.tiles + t,
                     positionFloats, count);
      }
    }
    t += count;
  }
}

// line[k·tileSide + b] = values[b·count + k]: the four phases of a row of
// `count` tiles back into one picture row.
inline void mergePhases(const float* __restrict values, float* __restrict line, int count) {
  for (int k = 0; k < count; ++k) {
    line[k * tileSide] = values[k];
    line[k * tileSide + 1] = values[count + k];
    line[k * tileSide + 2] = values[2 * count + k];
    line[k * tileSide + 3] = values[3 * count + k];
  }
}

// Planes (productsByChannel), as transformPlanes the other way: the
// products as [position][out][tile], per output channel and row of tiles,
// Aᵀ m A over whole rows of tiles, tiles innermost, each of the four
// picture rows merged from its phases and written with the bias, the leaky
// ReLU and the addend where there is one.
void transformProductsToPlanes(const Run& run) {
  int across = winograd::tilesAcross(run.width);
  std::ptrdiff_t plane = std::ptrdiff_t(run.width) * run.height;
  std::ptrdiff_t positionFloats = std::ptrdiff_t(run.out) * run.tiles;
  float slope = run.leaky ? run.slope : 1.f;  // one loop the compiler vectorises for both
  for (int t = 0; t < run.tiles;) {
    int tile = run.first + t;
    int tx = tile % across, ty = tile / across;
    int count = std::min(run.tiles - t, across - tx);
    int width = std::min(count * tileSide, run.width - tx * tileSide);
    float* columns = run.window;                              // [6][4][count]
    float* values = columns + windowSide * tileSide * count;  // [4][4][count]
    float* line = values + tileSide * tileSide * count;       // [4 count]
    for (int o = 0; o < run.out; ++o) {
      const float* m = run.products + std::ptrdiff_t(o) * run.tiles + t;
      // Aᵀ over each row of positions, then over the rows.
      for (int i = 0; i < windowSide; ++i)
        outputRows(m + i * windowSide * positionFloats, positionFloats,
                   columns + i * tileSide * count, count, count);
      for (int b = 0; b < tileSide; ++b)
        outputRows(columns + b * count, tileSide * count, values + b * count, tileSide * count,
                   count);
      float bias = run.bias[o];
      for (int a = 0; a < tileSide; ++a) {
        int y = ty * tileSide + a;
        if (y >= run.height) break;
        mergePhases(values + a * tileSide * count, line, count);
        std::ptrdiff_t at = o * plane + std::ptrdiff_t(y) * run.width + tx * tileSide;
        float* to = run.output + at;
        if (run.addend == nullptr) {
          for (int x = 0; x < width; ++x) {
            float value = line[x] + bias;
            to[x] = std::max(value, 0.f) + slope * std::min(value, 0.f);
          }
        } else {
          const float* addend = run.addend + at;
          for (int x = 0; x < width; ++x) {
            float value = line[x] + bias;
            value = std::max(value, 0.f) + slope * std::min(value, 0.f);
            to[x] = run.scale * value + run.addendScale * addend[x];
          }
        }
      }
    }
    t += count;
  }
}

template <int group>
void transformProductsOf(const Run& run) {
  int across = winograd::tilesAcross(run.width);
  int out = run.out;
  float* rows = run.window;                                                  // [4][6][out]
  float* values = run.window + std::ptrdiff_t(tileSide) * windowSide * out;  // [4][out]
  float slope = run.leaky ? run.slope : 1.f;  // one loop the compiler vectorises for both
  for (int t = 0; t < run.tiles; ++t) {
    int index = run.first + t;
    int tx = index % across, ty = index / across;
    const float* from = run.products + std::ptrdiff_t(t) * positions * out;
    // Aᵀ m: for each column of positions, its six rows.
    for (int j = 0; j < windowSide; ++j)
      outputRows(from + j * out, windowSide * out, rows + std::ptrdiff_t(j) * out,
                 std::ptrdiff_t(windowSide) * out, out);
    // (Aᵀ m) A, row by row of the tile, with the bias and the leaky ReLU, into the output.
    for (int a = 0; a < tileSide; ++a) {
      int y = ty * tileSide + a;
      if (y >= run.height) break;
      outputRows(rows + std::ptrdiff_t(a) * windowSide * out, out, values, out, out);
      for (int b = 0; b < tileSide; ++b) {
        int x = tx * tileSide + b;
        if (x >= run.width) break;
        float* v = values + std::ptrdiff_t(b) * out;
        addBiasAndSlope(v, run.bias, slope, out);
        if (run.addend != nullptr) addPixel<group>(run, x, y, v);
        scatterPixel<group>(run, x, y, v);
      }
    }
  }
}

}  // namespace

// The libraries' layouts: planes (Eigen), groups of 8 (oneDNN on AVX2) and 16.
void transformWindows(const Run& run) {
  switch (run.inGroup) {
    case 1:
      return transformPlanes(run);
    case 8:
      return transformWindowsOf<8>(run);
    case 16:
      return transformWindowsOf<16>(run);
  }
  transformWindowsOf<0>(run);
}

void transformProducts(const Run& run) {
  switch (run.outGroup) {
    case 1:
      return transformProductsToPlanes(run);
    case 8:
      return transformProductsOf<8>(run);
    case 16:
      return transformProductsOf<16>(run);
  }
  transformProductsOf<0>(run);
}

}  // namespace WINOGRAD_KERNEL_NAMESPACE
