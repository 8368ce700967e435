/*
 * Measures how far two pictures differ, pixel by pixel, and computes test pictures from formulas.
 * Both halves rely on one byte layout: row after row, with a pixel's channels side by side.
 */
#include "cpu_engine/program/agreement.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

std::optional<Agreement> compareResults(const Picture8& a, const Picture8& b) {
  if (a.width != b.width || a.height != b.height) return std::nullopt;
  Agreement agreement;
  agreement.pixels = a.width * a.height;
  for (int i = 0; i < agreement.pixels; ++i) {
    int apart = 0;
    // Each picture is stepped by its own channel count, so one with a fourth channel can be
    // compared with one without; only the first three are looked at.
    for (int c = 0; c < 3; ++c)
      apart = std::max(apart, std::abs(a.bytes[std::size_t(i) * a.channels + c] -
                                       b.bytes[std::size_t(i) * b.channels + c]));
    agreement.worst = std::max(agreement.worst, apart);
    // A pixel counts once however many channels are off: differences of 1, 3 and 5 make apart 5
    // and add one pixel.
    if (apart > agreementLevels) ++agreement.apart;
  }
  return agreement;
}

namespace {

Picture8 pictureOf(int side, unsigned char (*value)(int x, int y, int c)) {
  Picture8 picture{side, side, 3, {}};
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x)
      for (int c = 0; c < 3; ++c) picture.bytes.push_back(value(x, y, c));
  return picture;
}

}  // namespace

std::vector<HardPicture> hardPictures() {
  constexpr int side = 40;
  return {
      {"smooth ramps",
       pictureOf(side, [](int x, int y,
                          int c) { return static_cast<unsigned char>(60 + 2 * x + y + 30 * c); })},
      {"hard edges",
       pictureOf(side,
                 [](int x, int y, int c) {
                   bool inside = (x / 7 + y / 5) % 2 == 0 || std::hypot(x - 20, y - 20) < 9;
                   return static_cast<unsigned char>(inside ? 230 - 40 * c : 20 + 25 * c);
                 })},
      {"fine texture", pictureOf(side,
                                 [](int x, int y, int c) {
                                   unsigned hash = (unsigned(x) * 73856093u) ^
                                                   (unsigned(y) * 19349663u) ^ (c * 83492791u);
                                   // The hash's top six bits add 0 to 63 and the sine at most 40
                                   // either way, so values stay within 56 to 199 and fit the byte.
                                   return static_cast<unsigned char>(96 + (hash >> 26) +
                                                                     40 * std::sin(x * 0.4));
                                 })},
  };
}
