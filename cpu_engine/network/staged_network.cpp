#include "cpu_engine/network/staged_network.h"

Result<StagedNetwork> StagedNetwork::create(const Model& model, ConvolutionLibrary trunkOn,
                                            ConvolutionLibrary tailOn) {
  auto stages = splitAtEnlargement(model);
  if (!stages) return stages.failure();
  auto trunk = Network::create(std::move(stages->trunk), trunkOn);
  if (!trunk) return trunk.failure();
  auto tail = Network::create(std::move(stages->tail), tailOn);
  if (!tail) return tail.failure();
  // The trunk's buffers, the most memory of a tile, are not kept beside its
  // features while the tail runs; the tail runs many pieces of one size and
  // keeps its own (some 180 MB for pieces of 128) until the next tile's
  // trunk, which they would otherwise stand beside.
  trunk->keepBuffersBetweenRuns(false);
  return StagedNetwork(std::make_unique<Parts>(Parts{
      std::move(*trunk), std::move(*tail), stages->reach, stages->trunkWork, stages->tailWork}));
}

TileNetwork StagedNetwork::forTiles() {
  Parts* parts = parts_.get();
  return {[parts](const Planes& input, const StageProgress& progress) {
            parts->tail.giveBackBuffers();
            return parts->trunk.run(input, progress);
          },
          [parts](const Planes& input, const StageProgress& progress) {
            return parts->tail.run(input, progress);
          },
          parts->tail.scale(),
          parts->reach,
          parts->trunkWork,
          parts->tailWork};
}
