#pragma once
// The upscaling model cut in two at its first enlargement: the trunk turns
// the picture into features of its own size, the tail enlarges the features
// into the result. The tail is a small share of the work but holds most of
// the memory (its tensors are at 2× and 4× the size), so the tiling runs the
// trunk on a tile's whole window and the tail only on the tile, in pieces,
// each with the few feature pixels around it that its convolutions reach.

#include "cpu_engine/model/model.h"
#include "platform/result.h"

struct Stages {
  Model trunk;  // the picture → the features, at the picture's size
  Model tail;   // the features → the result, `tail.scale` times their size
  // Feature pixels on each side of a piece that its result depends on: the
  // tail run on a piece and that margin gives the piece exactly what it
  // gives it run on the whole.
  int reach = 0;
  // Multiply-adds per pixel of each stage's input.
  double trunkWork = 0, tailWork = 0;
};

// Fails when the model has no enlargement, or when the layers after it use
// anything of the trunk but the one blob the enlargement takes.
Result<Stages> splitAtEnlargement(const Model& model);
