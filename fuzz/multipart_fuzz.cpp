// Feeds arbitrary bodies to the multipart parser in arbitrary read sizes.
// Whatever the bytes, it must answer with a form or an error, and no spill
// file may outlive the parse unless the form owns it.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "http/multipart.h"
#include "platform/files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The spill folder, removed as the process ends (each run of the seeds made one).
  struct SpillDir {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("nalumir-fuzz-" + randomDecimal());
    SpillDir() { std::filesystem::create_directories(path); }
    ~SpillDir() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const SpillDir spill;
  const std::filesystem::path& spillDir = spill.path;
  if (size < 2) return 0;
  // The first byte picks the read size, the rest is the body.
  std::size_t step = 1 + data[0] % 97;
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t at = 0;
  BodyReader read = [&](std::span<char> into) -> Result<std::size_t> {
    std::size_t count = std::min({into.size(), step, body.size() - at});
    body.copy(into.data(), count, at);
    at += count;
    return count;
  };
  MultipartLimits limits{4096, 1024};
  {
    auto form =
        parseMultipartForm("multipart/form-data; boundary=XyZ", read, "photo", spillDir, limits);
    if (form && form->file && !std::filesystem::exists(form->file->spill.path())) std::abort();
  }
  if (!std::filesystem::is_empty(spillDir)) std::abort();
  return 0;
}
