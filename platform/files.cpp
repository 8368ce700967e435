// The parts of the file layer that the standard library covers on every system.

#include "platform/files.h"

#include <optional>
#include <random>
#include <system_error>
#include <vector>

namespace {

// Set once at start, before other threads, and only read afterwards.
std::optional<HeldFolder>& instanceFolder() {
  static std::optional<HeldFolder> folder;
  return folder;
}

}  // namespace

void claimInstanceTempDir() {
  const std::filesystem::path base = systemTempDir();
  // Our own folder first: where a platform cannot hold one, there is no
  // telling a live instance's entries from a dead one's, so none is swept.
  auto held = HeldFolder::create(base, instanceTempPrefix);
  if (!held) return;
  std::vector<std::filesystem::path> candidates;
  std::error_code error;
  for (std::filesystem::directory_iterator it(base, error), end; !error && it != end;
       it.increment(error)) {
    const std::filesystem::path& entry = it->path();
    if (entry == held->path()) continue;
    if (entry.filename().string().starts_with(instanceTempPrefix)) candidates.push_back(entry);
  }
  for (const auto& folder : candidates) HeldFolder::removeIfAbandoned(folder);
  instanceFolder().emplace(std::move(*held));
}

void removeInstanceTempDir() {
  if (const auto& folder = instanceFolder()) removeTree(folder->path());
}

std::filesystem::path tempRoot() {
  const auto& folder = instanceFolder();
  return folder ? folder->path() : systemTempDir();
}

Result<TempDir> TempDir::create(std::string_view prefix) {
  return create(prefix, tempRoot());
}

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
