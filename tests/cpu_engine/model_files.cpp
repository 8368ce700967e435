#include "cpu_engine/model_files.h"

#include <bit>
#include <cstdlib>
#include <random>
#include <sstream>
#include <vector>

#include "engine_contract/engine_request.h"

std::uint16_t toHalf(float value) {
  std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000);
  int exponent = static_cast<int>((bits >> 23) & 0xff) - 127 + 15;
  if (value == 0 || exponent <= 0) return sign;
  return static_cast<std::uint16_t>(sign | exponent << 10 | ((bits >> 13) & 0x3ff));
}

namespace {

void putLittle(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

}  // namespace

std::string weightsFor(std::string_view param, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> draw(-0.5f, 0.5f);
  std::string bin;
  std::istringstream lines{std::string(param)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream items(line);
    std::string type, item;
    items >> type;
    if (type != "Convolution") continue;
    long outputs = 0, weights = 0;
    while (items >> item) {
      if (item.starts_with("0=")) outputs = std::strtol(item.c_str() + 2, nullptr, 10);
      if (item.starts_with("6=")) weights = std::strtol(item.c_str() + 2, nullptr, 10);
    }
    putLittle(bin, 0x01306B47, 4);
    for (long i = 0; i < weights; ++i) putLittle(bin, toHalf(draw(random)), 2);
    if (weights % 2) bin += std::string(2, '\0');
    for (long i = 0; i < outputs; ++i)
      putLittle(bin, std::bit_cast<std::uint32_t>(draw(random)), 4);
  }
  return bin;
}

const char smallModel[] =
    "7767517\n"
    "11 14\n"
    "Input            in     0 1 data\n"
    "Convolution      first  1 1 data a 0=16 1=3 4=1 5=1 6=432 9=2 -23310=1,2.000000e-01\n"
    "Split            fork   1 3 a a0 a1 a2\n"
    "Convolution      dense  1 1 a0 b 0=8 1=3 4=1 5=1 6=1152 9=2 -23310=1,1.000000e-01\n"
    "Concat           join   2 1 a1 b ab\n"
    "Convolution      merge  1 1 ab c 0=16 1=3 4=1 5=1 6=3456\n"
    "Eltwise          mix    2 1 c a2 d 0=1 -23301=2,2.000000e-01,1.000000e+00\n"
    "Split            fork2  1 2 d d0 d1\n"
    "BinaryOp         plus   2 1 d0 d1 e\n"
    "Interp           twice  1 1 e f 0=1 1=2.000000e+00 2=2.000000e+00\n"
    "Convolution      last   1 1 f out 0=3 1=3 4=1 5=1 6=432\n";

std::filesystem::path installedModels() {
  const char* engine = std::getenv("NALUMIR_REAL_ENGINE");
  std::filesystem::path folder = engine && *engine ? std::filesystem::path(engine) / "models"
                                                   : std::filesystem::path(BUILT_ENGINE_MODELS);
  std::error_code error;
  if (!std::filesystem::exists(folder / (std::string(x4plus.name) + ".bin"), error)) return {};
  return folder;
}
