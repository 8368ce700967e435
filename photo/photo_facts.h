#pragma once
// What a photo says of itself beyond its size: the kind of its encoding,
// its EXIF orientation, and the metadata a result should carry (colour
// profile, EXIF, a PNG's colour chunks). Read from the file's segments and
// chunks alone, never from its pixels.

#include <cstdint>
#include <string>
#include <vector>

#include "photo/image_info.h"
#include "photo/photo_kinds.h"
#include "photo/png_format.h"

// A PNG chunk as it is written: its four-letter type and its data.
struct PngChunk {
  std::string type;
  std::string data;
};

struct PhotoFacts {
  unsigned kinds = 0;      // PhotoKind flags (photo/photo_kinds.h)
  int orientation = 1;     // EXIF orientation, 1 to 8; 1 when absent or malformed
  std::string exif;        // the EXIF block (a TIFF header and its IFDs), or empty
  std::string iccProfile;  // an RGB ICC profile, or empty
  // A PNG's own iCCP, sRGB, gAMA and cHRM, in the file's order, as they are.
  std::vector<PngChunk> colourChunks;
  // An IDAT chunk's CRC or the image data's Adler-32 did not match: browsers
  // and decoders pass over it, and the engine gets the picture re-encoded,
  // as a PNG any reader opens (checkPhotoWhole finds it).
  bool checksumsWrong = false;
};

// Anything malformed is left out (a broken profile, an EXIF block whose
// first directory does not fit), never read past its bounds. Reads the
// segments before a JPEG's first scan and the chunks before a PNG's first
// IDAT.
PhotoFacts readPhotoFacts(const ReadAt& readAt);
PhotoFacts readPhotoFacts(File& file);

// The orientation of an EXIF block: 1 to 8, or nothing when the block is
// malformed; 1 when it has no valid orientation tag.
std::optional<int> exifOrientation(std::string_view exif);
// The same block with its orientation tag (when there is one) set to 1.
std::string exifUpright(std::string exif);

// The chunks a result carries from its photo, each with its length and CRC,
// ready to stand after the result's IHDR: the PNG's own colour chunks as
// they are, else the profile as iCCP; then the EXIF as eXIf, upright.
std::string metadataChunks(const PhotoFacts& facts);
