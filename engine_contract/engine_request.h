#pragma once
// What the tool asks an engine to do, as one value: the photo, where the
// result goes, the model and its scale, the tile, test-time augmentation and
// the device. Both engines, the GPU engine the installer brings and our own
// on the processor, take it on the same command line:
//   -i photo -o result.png -m models -n model -s scale -t tile [-x] [-g device]
// engineArguments writes that line and parseEngineArguments reads it, the
// only two places that spell it; a new field is a member here and a flag in
// each of them.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

// A model both engines read: name.param and name.bin in the models folder.
struct EngineModel {
  std::string_view name;
  int scale;  // how many times it enlarges each side
};
// The model the tool runs.
inline constexpr EngineModel x4plus{"realesrgan-x4plus", 4};

struct EngineRequest {
  std::filesystem::path input{};
  std::filesystem::path output{};
  std::filesystem::path models = "models";
  std::string model{x4plus.name};
  int scale = x4plus.scale;
  int tile = 0;      // the tiles' side in pixels; 0 leaves it to the engine
  bool tta = false;  // test-time augmentation
  // A device index as the user wrote it ("05" stays "05"); none leaves the
  // choice to the engine.
  std::optional<std::string> gpu = std::nullopt;

  bool operator==(const EngineRequest&) const = default;
};

// The arguments, each path as UTF-8 text, in the order above.
std::vector<std::string> engineArguments(const EngineRequest& request);

// The request an argument list asks for; the defaults above for what it
// leaves out, but "-i" and "-o" are needed.
Result<EngineRequest> parseEngineArguments(std::span<const std::string> items);

// The command line in words, for a usage text.
inline constexpr std::string_view engineSynopsis =
    "-i photo.(jpg|png) -o result.png [-m models] [-n model] [-s scale] [-t tile] [-x] "
    "[-g device]";

// Our engine's exit status when memory ran out, after a line of
// outOfMemoryLine and the tile it ran (its own choice for -t 0): the job
// then tries a smaller tile.
inline constexpr int outOfMemoryStatus = 75;
inline constexpr std::string_view outOfMemoryLine = "out of memory at tile ";
