// The parts of the file layer that the standard library covers on every system.

#include "platform/files.h"

#include <random>
#include <system_error>

TempDir::~TempDir() {
  if (!path_.empty()) removeTree(path_);
}

std::string randomDecimal() {
  // One generator per thread, seeded from the system's entropy source, so
  // concurrent requests neither share state nor repeat each other's names.
  thread_local std::mt19937 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937(seed);
  }();
  return std::to_string(static_cast<std::uint32_t>(generator()));
}

std::string utf8(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return {reinterpret_cast<const char*>(text.data()), text.size()};
}
