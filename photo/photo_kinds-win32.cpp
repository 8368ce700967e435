#include "photo/photo_kinds.h"

// Measured under Wine: the Windows engine refuses palette, grey and 16-bit
// PNGs and grey JPEGs ("decode image … failed", exit 0, no result), and
// reads a CMYK JPEG's colours otherwise than browsers show them; grey with
// alpha, YCCK and progressive JPEGs and interlaced PNGs it reads right.
const unsigned engineUnreadableKinds =
    pngPalette | pngPaletteAlpha | pngGray | png16Bit | jpegGray | jpegCmyk;
