#include "cpu_engine/upscale.h"

#include <algorithm>
#include <cmath>

namespace {

// With TTA the network also sees the tile flipped and turned: each of the
// eight runs maps a pixel of the tile (or of its result) to where it lies in
// what the network is given, and back.
struct Turn {
  bool flipX = false, flipY = false, transpose = false;
};

// Where (x, y) of a picture of size width × height lies after the turn.
void turned(Turn turn, int width, int height, int x, int y, int& tx, int& ty) {
  int a = turn.transpose ? y : x, b = turn.transpose ? x : y;
  int turnedWidth = turn.transpose ? height : width, turnedHeight = turn.transpose ? width : height;
  tx = turn.flipX ? turnedWidth - 1 - a : a;
  ty = turn.flipY ? turnedHeight - 1 - b : b;
}

unsigned char toByte(float value) {
  float level = std::floor(value * 255.f + 0.5f);
  return static_cast<unsigned char>(std::clamp(level, 0.f, 255.f));
}

}  // namespace

int mirrored(int at, int size) {
  if (size == 1) return 0;
  int period = 2 * (size - 1);
  at %= period;
  if (at < 0) at += period;
  return at < size ? at : period - at;
}

Upscaler::Upscaler(const Picture8& photo, int scale, Tiling tiling, TileRunner run,
                   Progress progress)
    : photo_(photo),
      scale_(scale),
      tiling_(tiling),
      run_(std::move(run)),
      progress_(std::move(progress)),
      tilesAcross_((photo.width + tiling.tile - 1) / tiling.tile),
      tilesDown_((photo.height + tiling.tile - 1) / tiling.tile) {}

int Upscaler::runs() const {
  return tilesAcross_ * tilesDown_ * (tiling_.tta ? 8 : 1);
}

const unsigned char* Upscaler::row(int y) const {
  return band_.data() + std::size_t(y - bandTop_) * photo_.width * scale_ * photo_.channels;
}

Result<void> Upscaler::nextBand() {
  if (nextTileRow_ == tilesDown_) return Error{"upscale: no band left"};
  int y0 = nextTileRow_ * tiling_.tile;
  int y1 = std::min(photo_.height, y0 + tiling_.tile);
  bandTop_ = y0 * scale_;
  bandRows_ = (y1 - y0) * scale_;
  band_.resize(std::size_t(bandRows_) * photo_.width * scale_ * photo_.channels);
  for (int across = 0; across < tilesAcross_; ++across) {
    int x0 = across * tiling_.tile;
    if (auto done = runTile(x0, std::min(photo_.width, x0 + tiling_.tile), y0, y1); !done)
      return done;
  }
  ++nextTileRow_;
  return {};
}

Result<void> Upscaler::runTile(int x0, int x1, int y0, int y1) {
  // The window the network sees, in photo coordinates: the tile and the
  // overlap within the photo, then the margin, mirrored from the window.
  int windowLeft = std::max(x0 - tiling_.overlap, 0);
  int windowRight = std::min(x1 + tiling_.overlap, photo_.width);
  int windowTop = std::max(y0 - tiling_.overlap, 0);
  int windowBottom = std::min(y1 + tiling_.overlap, photo_.height);
  int left = windowLeft - tiling_.edge, right = windowRight + tiling_.edge;
  int top = windowTop - tiling_.edge, bottom = windowBottom + tiling_.edge;
  auto column = [&](int x) {
    return windowLeft + mirrored(x - windowLeft, windowRight - windowLeft);
  };
  auto row = [&](int y) { return windowTop + mirrored(y - windowTop, windowBottom - windowTop); };
  int width = right - left, height = bottom - top;
  int outWidth = width * scale_, outHeight = height * scale_;

  std::vector<Turn> turns = {{}};
  if (tiling_.tta) {
    turns.clear();
    for (int i = 0; i < 8; ++i) turns.push_back({(i & 1) != 0, (i & 2) != 0, (i & 4) != 0});
  }
  Planes sum(3, outWidth, outHeight);
  for (Turn turn : turns) {
    progress_(runsDone_, runs());
    Planes input(3, turn.transpose ? height : width, turn.transpose ? width : height);
    for (int y = 0; y < height; ++y) {
      const unsigned char* from =
          photo_.bytes.data() + std::size_t(row(top + y)) * photo_.width * photo_.channels;
      for (int x = 0; x < width; ++x) {
        const unsigned char* pixel = from + std::size_t(column(left + x)) * photo_.channels;
        int tx, ty;
        turned(turn, width, height, x, y, tx, ty);
        for (int c = 0; c < 3; ++c) input.at(c, tx, ty) = pixel[c] / 255.f;
      }
    }
    auto output = run_(input);
    if (!output) return output.failure();
    if (output->channels != 3 || output->width != input.width * scale_ ||
        output->height != input.height * scale_)
      return Error{"upscale: the network's result has the wrong size"};
    for (int y = 0; y < outHeight; ++y)
      for (int x = 0; x < outWidth; ++x) {
        int tx, ty;
        turned(turn, outWidth, outHeight, x, y, tx, ty);
        for (int c = 0; c < 3; ++c) sum.at(c, x, y) += output->at(c, tx, ty);
      }
    ++runsDone_;
  }

  float share = 1.f / static_cast<float>(turns.size());
  int channels = photo_.channels;
  std::size_t rowBytes = std::size_t(photo_.width) * scale_ * channels;
  for (int y = y0 * scale_; y < y1 * scale_; ++y) {
    unsigned char* to = band_.data() + std::size_t(y - bandTop_) * rowBytes;
    int sy = y - top * scale_;
    for (int x = x0 * scale_; x < x1 * scale_; ++x) {
      unsigned char* pixel = to + std::size_t(x) * channels;
      int sx = x - left * scale_;
      for (int c = 0; c < 3; ++c) pixel[c] = toByte(sum.at(c, sx, sy) * share);
      // Transparency is enlarged as it is, each photo pixel's alpha repeated.
      if (channels == 4)
        pixel[3] = photo_.bytes[(std::size_t(y / scale_) * photo_.width + x / scale_) * 4 + 3];
    }
  }
  return {};
}
