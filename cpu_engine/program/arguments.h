#pragma once
// Our engine's command line: the one both engines share (EngineRequest),
// with the tiles this engine can run.

#include <span>
#include <string>

#include "engine_contract/engine_request.h"
#include "platform/result.h"

inline constexpr int minTile = 16;
inline constexpr int maxTile = 1024;

// The request, with a tile of 0 (ours to choose) or from minTile to maxTile.
// A device index is accepted and not used: this engine runs on the processor.
Result<EngineRequest> parseArguments(std::span<const std::string> items);

// What the engine prints when its command line is refused.
std::string usage();
