#include "cpu_engine/program/upscale.h"

#include <algorithm>
#include <cmath>

#include "cpu_engine/network/workers.h"
#include "cpu_engine/program/free_memory.h"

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

// Transparency is enlarged as the GPU engine enlarges it (measured on
// gradients and a checkerboard: within one level): bicubic with a = -0.75,
// pixel centres at half pixels, the photo's edge pixels repeated beyond it.
struct CubicTaps {
  int first = 0;  // the photo pixel of the first of four taps
  double weights[4] = {};
};

CubicTaps cubicTaps(int at, int scale) {
  constexpr double a = -0.75;
  double source = (at + 0.5) / scale - 0.5;
  CubicTaps taps;
  taps.first = static_cast<int>(std::floor(source)) - 1;
  double t = source - std::floor(source);
  for (int k = 0; k < 4; ++k) {
    double x = std::abs(t + 1 - k);
    taps.weights[k] = x < 1   ? ((a + 2) * x - (a + 3)) * x * x + 1
                      : x < 2 ? ((a * x - 5 * a) * x + 8 * a) * x - 4 * a
                              : 0;
  }
  return taps;
}

unsigned char alphaAt(const Picture8& photo, int scale, int x, int y) {
  CubicTaps across = cubicTaps(x, scale), down = cubicTaps(y, scale);
  double sum = 0;
  for (int j = 0; j < 4; ++j) {
    int row = std::clamp(down.first + j, 0, photo.height - 1);
    double line = 0;
    for (int i = 0; i < 4; ++i) {
      int column = std::clamp(across.first + i, 0, photo.width - 1);
      line += across.weights[i] * photo.bytes[(std::size_t(row) * photo.width + column) * 4 + 3];
    }
    sum += down.weights[j] * line;
  }
  return toByte(static_cast<float>(sum / 255));
}

// body(top, bottom) over rows [0, rows) on every worker, a few stretches of
// rows each: the loops around the network (the window in, the features'
// crops out, the turns summed, the bytes made) took 3.4 s of a 12 MP photo's
// 159 s on one thread, while the others waited.
template <class Body>
void inRowStretches(int rows, Body body) {
  int stretches = std::min(rows, 4 * workerCount());
  if (stretches <= 0) return;
  inParallel(stretches, [&](int k) {
    body(int(std::int64_t(rows) * k / stretches), int(std::int64_t(rows) * (k + 1) / stretches));
  });
}

// The share of the work reported never reaches the whole: the engine's last
// line is below 100 % too.
constexpr double mostReported = 0.9999;

}  // namespace

std::uint64_t peakBytes(int tile, int width, int height, int channels, int scale) {
  Tiling tiling;
  // The widest window: a tile with the overlap on both sides where there
  // are tiles on both, on one where there are two.
  auto windowSide = [&](int side) {
    int tiles = (side + tile - 1) / tile;
    return std::min(tile, side) + tiling.overlap * std::min(tiles - 1, 2) + 2 * tiling.edge;
  };
  std::uint64_t window = std::uint64_t(windowSide(width)) * windowSide(height);
  std::uint64_t photo = std::uint64_t(width) * height * channels;
  std::uint64_t band = std::uint64_t(width) * scale * std::min(tile, height) * scale * channels;
  return engineBytes + window * bytesPerWindowPixel + photo + band;
}

int tileThatFits(std::optional<std::uint64_t> available, int width, int height, int channels,
                 int scale) {
  std::uint64_t budget = available ? std::min(defaultBudget, *available / 8 * 7) : defaultBudget;
  for (int tile = Tiling{}.tile; tile > smallestTile; tile -= 64) {
    int even = evenTile(tile, width, height);
    if (peakBytes(even, width, height, channels, scale) <= budget) return even;
  }
  return smallestTile;
}

int evenTile(int fits, int width, int height) {
  int across = (width + fits - 1) / fits, down = (height + fits - 1) / fits;
  int even = std::max({(width + across - 1) / across, (height + down - 1) / down, 1});
  // Any side from `even` to `fits` cuts as many tiles: none below the smallest.
  return std::max(even, std::min(fits, smallestTile));
}

Tiling tilingFor(int tile, bool tta, const Picture8& photo, int scale) {
  Tiling tiling;
  tiling.tile =
      tile > 0 ? std::max(tile, smallestTile)
               : tileThatFits(availableMemory(), photo.width, photo.height, photo.channels, scale);
  tiling.tta = tta;
  // The tail's buffers for pieces of 128 (some 180 MB) stand beside less
  // than the trunk held only from tiles of 512 on: smaller tiles, which the
  // memory chose, keep pieces of 64 (some 50 MB).
  if (tiling.tile < 512) tiling.piece = std::min(tiling.piece, 64);
  return tiling;
}

int mirrored(int at, int size) {
  if (size == 1) return 0;
  int period = 2 * (size - 1);
  at %= period;
  if (at < 0) at += period;
  return at < size ? at : period - at;
}

Upscaler::Upscaler(const Picture8& photo, Tiling tiling, TileNetwork network, Progress progress)
    : photo_(photo),
      tiling_(tiling),
      network_(std::move(network)),
      progress_(std::move(progress)),
      tilesAcross_((photo.width + tiling.tile - 1) / tiling.tile),
      tilesDown_((photo.height + tiling.tile - 1) / tiling.tile),
      turns_(tiling.tta ? 8 : 1) {
  tiling_.piece = std::max(tiling_.piece, 1);
  for (int down = 0; down < tilesDown_; ++down)
    for (int across = 0; across < tilesAcross_; ++across) {
      Rect tile{across * tiling_.tile, down * tiling_.tile,
                std::min(photo_.width, (across + 1) * tiling_.tile),
                std::min(photo_.height, (down + 1) * tiling_.tile)};
      Rect window = windowOf(tile);
      trunkPixels_ += double(window.width()) * window.height() * turns_;
      for (const Piece& each : piecesOf(tile, window))
        tailPixels_ += double(each.crop.width()) * each.crop.height() * turns_;
    }
  totalWork_ = trunkPixels_ * network_.trunkWork + tailPixels_ * network_.tailWork;
}

const unsigned char* Upscaler::row(int y) const {
  return band_.data() + std::size_t(y - bandTop_) * photo_.width * network_.scale * photo_.channels;
}

void Upscaler::report(double work) {
  double done = totalWork_ > 0 ? work / totalWork_ : 0;
  progress_(std::min(done, mostReported));
}

// The window the trunk sees, in photo coordinates: the tile and the overlap
// within the photo, then the mirrored margin around it.
Upscaler::Rect Upscaler::windowOf(const Rect& tile) const {
  return {std::max(tile.left - tiling_.overlap, 0) - tiling_.edge,
          std::max(tile.top - tiling_.overlap, 0) - tiling_.edge,
          std::min(tile.right + tiling_.overlap, photo_.width) + tiling_.edge,
          std::min(tile.bottom + tiling_.overlap, photo_.height) + tiling_.edge};
}

// The tile's result in pieces, row by row, in the window's coordinates:
// each piece with the features it is made from, the piece and the tail's
// reach around it within the window (where the whole network, too, would
// pad with zeros).
std::vector<Upscaler::Piece> Upscaler::piecesOf(const Rect& tile, const Rect& window) const {
  std::vector<Piece> pieces;
  int reach = network_.reach;
  auto evenSide = [&](int length) {
    int count = (length + tiling_.piece - 1) / tiling_.piece;
    return (length + count - 1) / count;
  };
  int across = evenSide(tile.width()), down = evenSide(tile.height());
  auto inWindow = [&](Rect rect) {
    return Rect{rect.left - window.left, rect.top - window.top, rect.right - window.left,
                rect.bottom - window.top};
  };
  for (int top = tile.top; top < tile.bottom; top += down)
    for (int left = tile.left; left < tile.right; left += across) {
      Rect part{left, top, std::min(left + across, tile.right), std::min(top + down, tile.bottom)};
      Rect crop{std::max(part.left - reach, window.left), std::max(part.top - reach, window.top),
                std::min(part.right + reach, window.right),
                std::min(part.bottom + reach, window.bottom)};
      pieces.push_back({inWindow(part), inWindow(crop)});
    }
  return pieces;
}

Result<void> Upscaler::nextBand() {
  if (nextTileRow_ == tilesDown_) return Error{"upscale: no band left"};
  int scale = network_.scale;
  int y0 = nextTileRow_ * tiling_.tile;
  int y1 = std::min(photo_.height, y0 + tiling_.tile);
  bandTop_ = y0 * scale;
  bandRows_ = (y1 - y0) * scale;
  band_.resize(std::size_t(bandRows_) * photo_.width * scale * photo_.channels);
  for (int across = 0; across < tilesAcross_; ++across) {
    int x0 = across * tiling_.tile;
    if (auto done = runTile({x0, y0, std::min(photo_.width, x0 + tiling_.tile), y1}); !done)
      return done;
  }
  ++nextTileRow_;
  return {};
}

Result<void> Upscaler::runTile(const Rect& tile) {
  int scale = network_.scale;
  Rect window = windowOf(tile);
  int innerLeft = window.left + tiling_.edge, innerTop = window.top + tiling_.edge;
  int innerWidth = window.width() - 2 * tiling_.edge;
  int innerHeight = window.height() - 2 * tiling_.edge;
  auto column = [&](int x) { return innerLeft + mirrored(x - innerLeft, innerWidth); };
  auto row = [&](int y) { return innerTop + mirrored(y - innerTop, innerHeight); };
  int width = window.width(), height = window.height();
  // The tile in the window, and its result.
  Rect inWindow{tile.left - window.left, tile.top - window.top, tile.right - window.left,
                tile.bottom - window.top};
  int outWidth = tile.width() * scale, outHeight = tile.height() * scale;
  std::vector<Piece> pieces = piecesOf(tile, window);

  Planes sum;  // made once the trunk has given its memory back
  for (int turnIndex = 0; turnIndex < turns_; ++turnIndex) {
    Turn turn{(turnIndex & 1) != 0, (turnIndex & 2) != 0, (turnIndex & 4) != 0};
    // A rectangle of the window as it lies in the turned window.
    auto turnedRect = [&](const Rect& rect) {
      int ax, ay, bx, by;
      turned(turn, width, height, rect.left, rect.top, ax, ay);
      turned(turn, width, height, rect.right - 1, rect.bottom - 1, bx, by);
      return Rect{std::min(ax, bx), std::min(ay, by), std::max(ax, bx) + 1, std::max(ay, by) + 1};
    };

    double base = workDone_;
    report(base);
    Planes input(3, turn.transpose ? height : width, turn.transpose ? width : height);
    inRowStretches(height, [&](int top, int bottom) {
      for (int y = top; y < bottom; ++y) {
        const unsigned char* from =
            photo_.bytes.data() + std::size_t(row(window.top + y)) * photo_.width * photo_.channels;
        for (int x = 0; x < width; ++x) {
          const unsigned char* pixel =
              from + std::size_t(column(window.left + x)) * photo_.channels;
          int tx, ty;
          turned(turn, width, height, x, y, tx, ty);
          for (int c = 0; c < 3; ++c) input.at(c, tx, ty) = pixel[c] / 255.f;
        }
      }
    });
    double trunkWork = double(width) * height * network_.trunkWork;
    auto features = network_.trunk(input, [&](double share) { report(base + share * trunkWork); });
    if (!features) return features.failure();
    if (features->width != input.width || features->height != input.height)
      return Error{"upscale: the trunk's result has the wrong size"};
    workDone_ += trunkWork;

    // The tile's result as the turned network makes it, piece by piece.
    Rect turnedTile = turnedRect(inWindow);
    Planes result(3, turnedTile.width() * scale, turnedTile.height() * scale);
    for (const Piece& each : pieces) {
      Rect part = turnedRect(each.part), from = turnedRect(each.crop);
      Planes given(features->channels, from.width(), from.height());
      inRowStretches(given.height, [&](int top, int bottom) {
        for (int c = 0; c < given.channels; ++c)
          for (int y = top; y < bottom; ++y)
            std::copy_n(&features->at(c, from.left, from.top + y), given.width, &given.at(c, 0, y));
      });
      double pieceWork = double(from.width()) * from.height() * network_.tailWork;
      double pieceBase = workDone_;
      auto output =
          network_.tail(given, [&](double share) { report(pieceBase + share * pieceWork); });
      if (!output) return output.failure();
      if (output->channels != 3 || output->width != given.width * scale ||
          output->height != given.height * scale)
        return Error{"upscale: the network's result has the wrong size"};
      workDone_ += pieceWork;
      report(workDone_);
      inRowStretches(part.height() * scale, [&](int top, int bottom) {
        for (int c = 0; c < 3; ++c)
          for (int y = part.top * scale + top; y < part.top * scale + bottom; ++y)
            std::copy_n(
                &output->at(c, (part.left - from.left) * scale, y - from.top * scale),
                part.width() * scale,
                &result.at(c, (part.left - turnedTile.left) * scale, y - turnedTile.top * scale));
      });
    }
    if (sum.values.empty()) sum = Planes(3, outWidth, outHeight);
    inRowStretches(outHeight, [&](int top, int bottom) {
      for (int y = top; y < bottom; ++y)
        for (int x = 0; x < outWidth; ++x) {
          int tx, ty;
          turned(turn, outWidth, outHeight, x, y, tx, ty);
          for (int c = 0; c < 3; ++c) sum.at(c, x, y) += result.at(c, tx, ty);
        }
    });
  }

  float share = 1.f / static_cast<float>(turns_);
  int channels = photo_.channels;
  std::size_t rowBytes = std::size_t(photo_.width) * scale * channels;
  inRowStretches(outHeight, [&](int top, int bottom) {
    for (int y = top; y < bottom; ++y) {
      int resultY = tile.top * scale + y;
      unsigned char* to = band_.data() + std::size_t(resultY - bandTop_) * rowBytes;
      for (int x = 0; x < outWidth; ++x) {
        int resultX = tile.left * scale + x;
        unsigned char* pixel = to + std::size_t(resultX) * channels;
        for (int c = 0; c < 3; ++c) pixel[c] = toByte(sum.at(c, x, y) * share);
        if (channels == 4) pixel[3] = alphaAt(photo_, scale, resultX, resultY);
      }
    }
  });
  return {};
}
