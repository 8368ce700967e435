#pragma once
// The model's two stages (cpu_engine/model/stages.h), each on the platform's
// network, as the tiling runs them.

#include <memory>

#include "cpu_engine/model/stages.h"
#include "cpu_engine/network/network.h"
#include "cpu_engine/network/tile_network.h"

class StagedNetwork {
 public:
  // The trunk on `trunk`'s convolutions, the tail on `tail`'s (the
  // platform's fp32 ones unless the bench asks for another).
  static Result<StagedNetwork> create(const Model& model, ConvolutionLibrary trunk = trunkLibrary(),
                                      ConvolutionLibrary tail = fastestLibrary());

  // The stages for an Upscaler; they run on this object, which must outlive it.
  TileNetwork forTiles();

 private:
  struct Parts {
    Network trunk, tail;
    int reach;
    double trunkWork, tailWork;
  };
  explicit StagedNetwork(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
  std::unique_ptr<Parts> parts_;
};
