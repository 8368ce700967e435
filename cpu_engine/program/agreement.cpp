#include "cpu_engine/program/agreement.h"

#include <algorithm>
#include <cstdlib>

std::optional<Agreement> compareResults(const Picture8& a, const Picture8& b) {
  if (a.width != b.width || a.height != b.height) return std::nullopt;
  Agreement agreement;
  agreement.pixels = a.width * a.height;
  for (int i = 0; i < agreement.pixels; ++i) {
    int apart = 0;
    for (int c = 0; c < 3; ++c)
      apart = std::max(apart, std::abs(a.bytes[std::size_t(i) * a.channels + c] -
                                       b.bytes[std::size_t(i) * b.channels + c]));
    agreement.worst = std::max(agreement.worst, apart);
    if (apart > agreementLevels) ++agreement.apart;
  }
  return agreement;
}
