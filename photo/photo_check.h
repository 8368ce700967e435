#pragma once
// Whether a photo's picture is whole, judged before anything decodes it and
// before the engine runs: a PNG's image data inflates to exactly its
// picture, every row with a known filter; a JPEG's scans hold every block of
// its picture. A photo cut short or padded with data that inflates past its
// picture is damaged, and refused rather than guessed at.

#include <stop_token>

#include "photo/photo_facts.h"
#include "platform/files.h"

// Fails with the reason the photo is damaged (its text starts "png:" or
// "jpeg:"), with the file's own error when it cannot be read, or with
// errc::operation_canceled once `stop` is raised. Reads the file once, in
// pieces, whatever its size. Notes in `facts` what only this walk sees: a
// PNG's checksums that browsers pass over and that were wrong.
Result<void> checkPhotoWhole(File& file, PhotoFacts& facts, std::stop_token stop = {});
