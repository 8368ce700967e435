#pragma once
// A photo upscaled by a network one tile at a time, a band of tiles at a
// time, so that only the tile's network and one band of the result are ever
// held in memory, whatever the photo's size.
//
// Each tile is run with its surroundings: `overlap` photo pixels on every
// side that has them, and around that window `edge` more pixels mirrored
// from inside it (its edge pixel itself not repeated), as the GPU engine pads
// a photo. The network sees much further than a few pixels: the overlap
// decides whether seams show, and a mirrored margin shows less than the
// zeros the network pads with (bench/cpu-engine.sh measures both).

#include <cstdint>
#include <functional>
#include <vector>

#include "cpu_engine/network.h"
#include "platform/result.h"

// 8-bit pixels, 3 (RGB) or 4 (RGBA) channels each, rows top to bottom.
struct Picture8 {
  int width = 0;
  int height = 0;
  int channels = 3;
  std::vector<unsigned char> bytes;
};

struct Tiling {
  int tile = 128;    // the tiles' side in photo pixels (the last ones smaller)
  int overlap = 64;  // photo pixels on each side of a tile that the network also sees
  int edge = 10;     // mirrored pixels around that window
  bool tta = false;  // each tile also turned and flipped, 8 runs averaged
};

// The network's result for one tile and its surroundings (values 0 to 1).
using TileRunner = std::function<Result<Planes>(const Planes&)>;
// Called before each run of the network, with the runs done and their total.
using Progress = std::function<void(int done, int total)>;

// Where a coordinate outside 0..size-1 takes its pixel: mirrored at the
// first and the last, repeatedly where the window is narrower than the margin.
int mirrored(int at, int size);

class Upscaler {
 public:
  Upscaler(const Picture8& photo, int scale, Tiling tiling, TileRunner run, Progress progress);

  // The number of network runs in all: tiles × (8 with TTA, else 1).
  int runs() const;

  // Computes the next band of the result: result rows [bandTop(), bandTop() +
  // bandRows()), each scale × width pixels of the photo's channels.
  Result<void> nextBand();
  int bandTop() const { return bandTop_; }
  int bandRows() const { return bandRows_; }
  const unsigned char* row(int y) const;  // a row of the current band

 private:
  Result<void> runTile(int x0, int x1, int y0, int y1);

  const Picture8& photo_;
  int scale_;
  Tiling tiling_;
  TileRunner run_;
  Progress progress_;
  int tilesAcross_, tilesDown_;
  int nextTileRow_ = 0;
  int runsDone_ = 0;
  int bandTop_ = 0, bandRows_ = 0;
  std::vector<unsigned char> band_;
};
