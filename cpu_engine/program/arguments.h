#pragma once
// The command line that our engine shares with the GPU engine it stands in
// for: -i photo -o result.png -m models -n model -s scale -t tile -g device -x.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

struct Arguments {
  std::filesystem::path input;
  std::filesystem::path output;
  std::filesystem::path models = "models";
  std::string model = "realesrgan-x4plus";
  int scale = 4;
  int tile = 0;      // 0: our choice
  bool tta = false;  // test-time augmentation
  std::string gpu;   // a device index, accepted and not used: this engine runs on the CPU
};

inline constexpr int minTile = 16;
inline constexpr int maxTile = 1024;

Result<Arguments> parseArguments(std::span<const std::string> items);

extern const char usage[];
