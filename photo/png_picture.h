#pragma once
// A PNG decoded into an 8-bit picture straight from its rows: nothing but
// the picture and two rows is held, whatever the PNG's kind, depth or
// compression, and any PNG bytes, however hostile, give the picture or an
// error.

#include <stop_token>

#include "photo/photo_decoder.h"
#include "photo/png_format.h"
#include "platform/files.h"

// The picture with the channels the PNG has (grey, grey and alpha, RGB,
// RGBA; a palette as RGB, or RGBA with its tRNS chunk; grey or RGB with a
// tRNS key gain alpha), 16-bit samples by their high byte. Fails with the
// reason the PNG is damaged, or with errc::operation_canceled once `stop`
// is raised.
Result<DecodedPhoto> decodePng(File& file, std::stop_token stop = {});
