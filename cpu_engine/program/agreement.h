#pragma once
// How close two results of the same photo are: the share of pixels that are
// more than `agreementLevels` apart in some channel. Our engine computes in
// fp32 where the GPU engine rounds to fp16, so a few pixels always differ by
// a level or two; `agreementShare` is the most that may differ by more.

#include <optional>
#include <vector>

#include "cpu_engine/program/upscale.h"

inline constexpr int agreementLevels = 2;
inline constexpr double agreementShare = 0.005;

struct Agreement {
  int pixels = 0;
  int apart = 0;  // pixels more than agreementLevels apart
  int worst = 0;  // the largest difference in any channel
  double share() const { return pixels ? double(apart) / pixels : 0; }
};

// Compares the colour channels of two pictures of the same size; nothing
// when the sizes differ.
std::optional<Agreement> compareResults(const Picture8& a, const Picture8& b);

// Pictures made to be hard for rounding, 40² each: smooth ramps (where a
// level shows), hard edges, fine texture. The fast paths are held to fp32 on
// them (tests/cpu_engine/fast_paths_test.cpp) and measured (bench/).
struct HardPicture {
  const char* name;
  Picture8 picture;
};
std::vector<HardPicture> hardPictures();
