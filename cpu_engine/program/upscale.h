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
#include <optional>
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

// The engine's own choice, measured (bench/cpu-engine.sh) on photos of 512²
// and 1100²: with 64 pixels of overlap, tiles of 128 to 1024 leave at most
// 0.05 % of pixels more than 2 levels from the whole photo's result (the
// worst 14, no seam to see in the difference; on 1100², tiles of 512 0.003 %,
// 550, 768 and 1024 none, the worst 2 to 8); with 32, 0.5 to 10 % (the
// worst 48). The overlap costs the trunk (T + 148)² / T² pixels per photo
// pixel for a tile of side T: 4.65 at 128, 2.49 at 256, 1.66 at 512, 1.31
// at 1024 (less where tiles meet the photo's edge: on 1 MP 1.36 in tiles of
// 512, 1.04 as one tile; on 24 MP 1.61 in tiles of 512, 1.33 in tiles of
// 858); larger tiles cost less but hold more (peakBytes below).
struct Tiling {
  int tile = 1024;   // the tiles' side in photo pixels (the last ones smaller)
  int overlap = 64;  // photo pixels on each side of a tile that the trunk also sees
  int edge = 10;     // mirrored pixels around that window
  bool tta = false;  // each tile also turned and flipped, 8 runs averaged
  // The tail's pieces' largest side in photo pixels, each tile cut evenly:
  // 1 MP as one tile on 15 cores, the tail took 1.6 s in pieces of 64 and
  // 1.06 s in pieces of 128; its convolutions, at up to 4 times the piece,
  // keep every worker busy only from about 128 on.
  int piece = 128;
};

// The GPU engine's tile sizes bound its memory; ours are read as the same
// bound, but below 128 the overlap would be nearly all the work (31 times
// the tile at 32), so they run at 128.
inline constexpr int smallestTile = 128;

// The engine's peak memory for a photo: the model and the program, per
// pixel of the largest tile's window (the tile and the overlap within the
// photo, and the mirrored edge) the trunk's tensors (323 floats at most:
// one dense block's 192 channels, its last convolution's 64, the
// residual's input, the picture) with oneDNN's and the features handed to
// the tail, then the photo and one band of the result.
// Peaks measured with /usr/bin/time on 4 cores, and as modelled here:
// 0.69 GiB (0.75) on 1 MP in tiles of 512, 0.84 (0.94) on 700² as one
// tile, 1.56 (1.66) on 1 MP as one tile, 1.34 (1.38) on 1700² in tiles of
// 768, with a window of 916² inside.
inline constexpr std::uint64_t engineBytes = 300u << 20;
inline constexpr std::uint64_t bytesPerWindowPixel = 1300;
std::uint64_t peakBytes(int tile, int width, int height, int channels, int scale);

// What our own choice of tile takes at most: the memory that tiles of 512
// took before the trunk held less (1.7 GB on 1 MP, 2.2 GB on 24 MP). Larger
// tiles would save the trunk little more work (24 MP: 1.33 photo pixels of
// work per pixel in tiles of 858, 1.26 in tiles of 1000) for half a GB more.
inline constexpr std::uint64_t defaultBudget = 2000u << 20;

// The tile our engine chooses for a photo: the largest, in steps of 64 from
// the default's down to smallestTile, made even (evenTile), whose peak
// takes at most defaultBudget and 7/8 of `available` bytes (the rest for
// the system); within defaultBudget where the system does not say.
int tileThatFits(std::optional<std::uint64_t> available, int width, int height, int channels,
                 int scale);

// The smallest tile side that cuts a photo of width × height into as few
// tiles as tiles of `fits` do: the same work, tiles of even size, and the
// least memory for it (a 1100² photo in tiles of 768 takes two across,
// as tiles of 550 do, and each of them the memory of 550).
int evenTile(int fits, int width, int height);

// The tiling for a tile side asked for on the command line (0: ours to
// choose, tileThatFits with the machine's free memory), for the photo
// enlarged `scale` times.
Tiling tilingFor(int tile, bool tta, const Picture8& photo, int scale);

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
