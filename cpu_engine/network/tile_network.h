#pragma once
// What the tiling asks of a network: its two stages as procedures on a
// picture, with the figures the tiling needs to cut and weigh its work.

#include <functional>

#include "cpu_engine/network/network.h"
#include "platform/result.h"

// Called during a stage's run with the share of that run done (0 to 1).
using StageProgress = std::function<void(double done)>;
// One stage of the network on a picture (see Network::run).
using StageRunner = std::function<Result<Planes>(const Planes&, const StageProgress&)>;

struct TileNetwork {
  StageRunner trunk;  // the picture (values 0 to 1) → features of its size
  StageRunner tail;   // features → the result, `scale` times their size
  int scale = 4;
  int reach = 0;  // feature pixels around a piece that the tail's result in it depends on
  // Multiply-adds per pixel of each stage's input, to weigh the progress.
  double trunkWork = 1, tailWork = 1;
};
