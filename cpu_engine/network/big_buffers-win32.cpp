// Windows grants large pages only to accounts given the right to lock
// memory, which a user's is not: the buffers are ordinary ones.

#include <algorithm>
#include <cstdlib>
#include <new>

#include "cpu_engine/network/big_buffers.h"

BigBuffer bigBuffer(std::size_t floats) {
  void* data = std::malloc(std::max<std::size_t>(floats, 1) * sizeof(float));
  if (data == nullptr) throw std::bad_alloc();
  return BigBuffer(static_cast<float*>(data));
}
