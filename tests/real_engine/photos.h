#pragma once
// Photos as people have them, through the real engine, the same table on
// every platform: the eight EXIF orientations (a bright marker in the
// corner that a browser shows top left), a profile with EXIF, a palette
// with transparency, grey, 16-bit, interlaced, CMYK and progressive. Each
// photo is made here, tiny, and each result is checked by its size, its
// pixels (shrunk back, against the photo as a browser shows it) and its
// chunks.

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "real_engine/pixels.h"

struct PhotoRow {
  std::string name;
  std::string fileName;
  std::string bytes;
  Picture shown;           // the photo as a browser shows it: upright, 3 or 4 channels
  std::string iccProfile;  // expected in the result's iCCP, when not empty
  std::string exif;        // expected in the result's eXIf, when not empty
};
void PrintTo(const PhotoRow& row, std::ostream* out);

// The rows, made once.
const std::vector<PhotoRow>& photoRows();

// Uploads the row's photo to the running tool and checks the answer.
void expectPhotoComesBackRight(std::uint16_t port, const PhotoRow& row, bool checkPixels);
