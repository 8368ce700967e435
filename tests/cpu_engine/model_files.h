#pragma once
// Model files made by hand for the tests: the description as text, and the
// weights file that fits it, with weights drawn from a seed.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// Half-precision bits of a value that half precision holds closely enough
// for the tests (normal numbers and zero).
std::uint16_t toHalf(float value);

// The weights file for every convolution of `param`, in order: the
// half-precision tag and weights (padded to four bytes), then the biases,
// all drawn between -0.5 and 0.5.
std::string weightsFor(std::string_view param, std::uint32_t seed);

// A small network with every layer kind the reader takes: convolutions
// with and without leaky ReLU, splits, a concatenation, a weighted sum, an
// addition and a ×2 enlargement; RGB in, RGB out at twice the size.
extern const char smallModel[];

// The folder of the installed GPU engine's model files, or empty when they
// are not installed (scripts/install-engine.sh puts them in place).
std::filesystem::path installedModels();
