/*
 * Settles on one instruction set for the process: the lower of what the CPU offers and what the
 * environment allows.
 */
#include "cpu_engine/network/instructions.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace {

Instructions ofThisCpu() {
  // GCC's checks include the system's support for the wider registers.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw"))
    return Instructions::avx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Instructions::avx2;
  return Instructions::baseline;
}

Instructions cap() {
  const char* value = std::getenv("ONEDNN_MAX_CPU_ISA");
  // Unset or empty means no cap: the highest value never wins the minimum below.
  if (value == nullptr || *value == 0) return Instructions::avx512;
  std::string_view name(value);
  if (name.starts_with("AVX512") || name.starts_with("AMX") || name == "ALL")
    return Instructions::avx512;
  if (name.starts_with("AVX2")) return Instructions::avx2;
  // Whatever matches no prefix above ends here, plain "AVX" included.
  return Instructions::baseline;
}

}  // namespace

Instructions widestInstructions() {
  // std::min relies on the enumerators running from narrowest to widest. Being static, the result
  // ignores later changes to the variable.
  static const Instructions widest = std::min(ofThisCpu(), cap());
  return widest;
}

const char* nameOf(Instructions instructions) {
  switch (instructions) {
    case Instructions::avx512:
      return "AVX-512";
    case Instructions::avx2:
      return "AVX2";
    case Instructions::baseline:
      return "baseline";
  }
  return "?";
}
