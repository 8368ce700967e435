// Reads a photo's metadata from arbitrary bytes: never past their end (the
// sanitizers watch), and whatever it keeps is well formed: an orientation
// from 1 to 8, a profile whose size field is its size, an EXIF block that
// reads back with orientation 1 once made upright, and chunks that walk
// from length to length to their exact end.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "photo/photo_facts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  PhotoFacts facts = readPhotoFacts(bytesReadAt(bytes));
  if (facts.orientation < 1 || facts.orientation > 8) std::abort();
  if (!facts.iccProfile.empty()) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(facts.iccProfile.data());
    std::size_t declared = std::size_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3];
    if (declared != facts.iccProfile.size()) std::abort();
  }
  if (!facts.exif.empty()) {
    std::string upright = exifUpright(facts.exif);
    if (upright.size() != facts.exif.size() || exifOrientation(upright) != 1) std::abort();
  }
  std::string chunks = metadataChunks(facts);
  std::size_t at = 0;
  while (at + 12 <= chunks.size()) {
    const auto* c = reinterpret_cast<const std::uint8_t*>(chunks.data() + at);
    at += 12 + (std::size_t{c[0]} << 24 | c[1] << 16 | c[2] << 8 | c[3]);
  }
  if (at != chunks.size()) std::abort();
  return 0;
}
