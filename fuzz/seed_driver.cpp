// Runs a fuzz target once over each seed it is given, a file or every file of
// a folder, without libFuzzer: the seeds as a test of their own in the
// sanitizer build, where a report on any seed ends the run.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fs = std::filesystem;

namespace {

bool runOn(const fs::path& seed) {
  std::ifstream file(seed, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "cannot read %s\n", seed.c_str());
    return false;
  }
  std::vector<char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::fprintf(stderr, "%s (%zu bytes)\n", seed.c_str(), bytes.size());
  // An empty vector's data() may be null, which libFuzzer never passes.
  static const std::uint8_t none = 0;
  const auto* data = bytes.empty() ? &none : reinterpret_cast<const std::uint8_t*>(bytes.data());
  LLVMFuzzerTestOneInput(data, bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> seeds;
  for (int i = 1; i < argc; ++i) {
    std::error_code error;
    if (!fs::is_directory(argv[i], error)) {
      seeds.emplace_back(argv[i]);
      continue;
    }
    for (const auto& entry : fs::directory_iterator(argv[i]))
      if (entry.is_regular_file()) seeds.push_back(entry.path());
  }
  // A run with nothing to read would pass without testing anything.
  if (seeds.empty()) {
    std::fprintf(stderr, "usage: %s SEED-FILE-OR-FOLDER... (no seed found)\n", argv[0]);
    return 2;
  }
  std::sort(seeds.begin(), seeds.end());
  for (const auto& seed : seeds)
    if (!runOn(seed)) return 1;
  std::fprintf(stderr, "%zu seeds passed\n", seeds.size());
  return 0;
}
