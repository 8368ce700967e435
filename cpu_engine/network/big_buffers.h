#pragma once
// The network's tensors: buffers of tens to hundreds of MB, read and written
// with strides of a picture row or a plane, so that small pages cost a miss
// of the address cache (TLB) at every step. On Linux they are asked for in
// huge pages where the system grants them on request (transparent huge
// pages "madvise", Debian's default): 1 MP in tiles of 512 on 15 cores
// 13.2 s -> 12.2 s.

#include <cstddef>
#include <cstdlib>
#include <memory>

// Each platform's buffers come from the C library's allocator.
struct BigBufferFree {
  void operator()(float* data) const { std::free(data); }
};
using BigBuffer = std::unique_ptr<float[], BigBufferFree>;

// `floats` floats, not filled; throws std::bad_alloc when there is no memory.
BigBuffer bigBuffer(std::size_t floats);
