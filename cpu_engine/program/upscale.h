#pragma once
// A photo upscaled by a network one tile at a time, a band of tiles at a
// time, so that only one tile's network and one band of the result are ever
// held in memory, whatever the photo's size.
//
// The network comes in two stages (cpu_engine/model/stages.h). The trunk sees the
// tile with its surroundings: `overlap` photo pixels on every side that has
// them, and around that window `edge` more pixels mirrored from inside it
// (its edge pixel itself not repeated), as the GPU engine pads a photo. The
// network sees much further than a few pixels: the overlap decides whether
// seams show, and a mirrored margin shows less than the zeros the network
// pads with (bench/cpu-engine.sh measures both). The tail, which works at
// the result's size, runs only on the tile's own features, in pieces of at
// most `piece` × `piece`, each with the feature pixels around it that the
// tail reaches: the result is the one the whole network gives the window.

#include <cstdint>
#include <functional>
#include <vector>

#include "cpu_engine/network/tile_network.h"
#include "platform/result.h"

// 8-bit pixels, 3 (RGB) or 4 (RGBA) channels each, rows top to bottom.
struct Picture8 {
  int width = 0;
  int height = 0;
  int channels = 3;
  std::vector<unsigned char> bytes;
};

// The engine's own choice is tilingFor's.
struct Tiling {
  int tile = 128;    // the tiles' side in photo pixels (the last ones smaller)
  int overlap = 64;  // photo pixels on each side of a tile that the trunk also sees
  int edge = 10;     // mirrored pixels around that window
  bool tta = false;  // each tile also turned and flipped, 8 runs averaged
  int piece = 64;    // the side of the tail's pieces, in photo pixels
};

// The tiling for a tile side asked for on the command line (0: ours to
// choose), chosen by measurement (bench/cpu-engine.sh).
Tiling tilingFor(int tile, bool tta);

// Called as the work goes on, with the share of the whole photo's done:
// counting up from 0, never 1.
using Progress = std::function<void(double done)>;

// Where a coordinate outside 0..size-1 takes its pixel: mirrored at the
// first and the last, repeatedly where the window is narrower than the margin.
int mirrored(int at, int size);

class Upscaler {
 public:
  Upscaler(const Picture8& photo, Tiling tiling, TileNetwork network, Progress progress);

  // Computes the next band of the result: result rows [bandTop(), bandTop() +
  // bandRows()), each scale × width pixels of the photo's channels.
  Result<void> nextBand();
  int bandTop() const { return bandTop_; }
  int bandRows() const { return bandRows_; }
  const unsigned char* row(int y) const;  // a row of the current band

  // Photo pixels the stages are given, over the whole photo: what the
  // overlap and the pieces' margins cost, for the benchmarks.
  double trunkPixels() const { return trunkPixels_; }
  double tailPixels() const { return tailPixels_; }

 private:
  struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
  };
  struct Piece {
    Rect part;  // of the tile
    Rect crop;  // the features it is made from
  };
  Rect windowOf(const Rect& tile) const;
  std::vector<Piece> piecesOf(const Rect& tile, const Rect& window) const;
  Result<void> runTile(const Rect& tile);
  void report(double work);

  const Picture8& photo_;
  Tiling tiling_;
  TileNetwork network_;
  Progress progress_;
  int tilesAcross_, tilesDown_;
  int turns_;
  int nextTileRow_ = 0;
  double totalWork_ = 0, workDone_ = 0;
  double trunkPixels_ = 0, tailPixels_ = 0;
  int bandTop_ = 0, bandRows_ = 0;
  std::vector<unsigned char> band_;
};
