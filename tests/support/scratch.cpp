#include "support/scratch.h"

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/files.h"

namespace support {

ScratchDir::ScratchDir() {
  static std::mt19937_64 random{std::random_device{}()};
  auto base = fs::temp_directory_path();
  for (;;) {
    path_ = base / ("nalumir-test-" + std::to_string(random()));
    if (fs::create_directory(path_)) break;
  }
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> entriesWithPrefix(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> names;
  std::error_code error;
  fs::directory_iterator listing(dir, error);
  // A folder that cannot be listed is not an empty one (a folder that is
  // gone is).
  if (error && error != std::errc::no_such_file_or_directory)
    return {"<cannot list " + dir.filename().string() + ": " + error.message() + ">"};
  std::error_code ignored;
  for (const auto& entry : listing) {
    auto name = entry.path().filename().string();
    if (name.starts_with(instanceTempPrefix) && entry.is_directory(ignored)) {
      for (auto& inner : entriesWithPrefix(entry.path(), prefix))
        names.push_back(name + "/" + inner);
    } else if (name.starts_with(prefix)) {
      names.push_back(name);
    }
  }
  return names;
}

bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return predicate();
}

}  // namespace support
