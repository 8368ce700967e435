// Aligned to the huge page, so that the whole buffer can lie in them, and
// marked for them; where the system does not grant them the buffer is an
// ordinary one.

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "cpu_engine/network/big_buffers.h"

namespace {
constexpr std::size_t hugePage = std::size_t{2} << 20;
}

BigBuffer bigBuffer(std::size_t floats) {
  std::size_t bytes = std::max<std::size_t>(floats, 1) * sizeof(float);
  if (bytes < hugePage) {
    void* small = std::malloc(bytes);
    if (small == nullptr) throw std::bad_alloc();
    return BigBuffer(static_cast<float*>(small));
  }
  void* data = nullptr;
  if (posix_memalign(&data, hugePage, bytes) != 0) throw std::bad_alloc();
  (void)madvise(data, (bytes + hugePage - 1) / hugePage * hugePage, MADV_HUGEPAGE);
  return BigBuffer(static_cast<float*>(data));
}
