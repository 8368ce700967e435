#include "cpu_engine/program/arguments.h"

Result<EngineRequest> parseArguments(std::span<const std::string> items) {
  auto request = parseEngineArguments(items);
  if (!request) return request;
  if (request->tile != 0 && (request->tile < minTile || request->tile > maxTile))
    return Error{"-t needs 0 or a whole number from " + std::to_string(minTile) + " to " +
                 std::to_string(maxTile)};
  return request;
}

std::string usage() {
  return "Usage: nalumir-cpu " + std::string(engineSynopsis) + "\n" +
         "  -t tile    tile side in pixels, 0 (our choice) or " + std::to_string(minTile) + " to " +
         std::to_string(maxTile) +
         "\n"
         "  -g device  accepted for the GPU engine's sake; this engine runs on the processor\n"
         "  -x         test-time augmentation (8 runs averaged)\n";
}
