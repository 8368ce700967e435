#pragma once
// A photo turned upright and made plain for the engine: decoded, its EXIF
// orientation applied, written as an 8-bit RGB or RGBA PNG.

#include <filesystem>
#include <stop_token>

#include "photo/image_info.h"
#include "photo/photo_decoder.h"
#include "photo/photo_facts.h"
#include "photo/png_writer.h"

// Whether the photo must be converted before the engine sees it: it is not
// upright, of a kind this platform's engine cannot read faithfully, or its
// checksums were wrong.
bool needsUpright(const PhotoFacts& facts);

// The upright size of a photo stored at `stored` with this orientation.
ImageSize uprightSize(ImageSize stored, int orientation);

// Decodes `photo`, applies the orientation (1 to 8) and writes `output`,
// keeping an alpha channel where the photo has one. Fails, writing nothing
// useful, as decodePhoto and writePng do.
Result<ImageSize> writeUpright(const std::filesystem::path& photo, int orientation,
                               const std::filesystem::path& output, PngEncoding encoding = {},
                               std::stop_token stop = {});
