#pragma once
// The kinds of photo the upload job tells apart, as flags. A photo of a kind
// that the platform's engine cannot read faithfully (measured, engine by
// engine: photo_kinds-*.cpp) is handed to it as a plain 8-bit PNG instead.

enum PhotoKind : unsigned {
  pngPalette = 1u << 0,
  pngPaletteAlpha = 1u << 1,  // a palette with transparency (tRNS)
  pngGray = 1u << 2,
  pngGrayAlpha = 1u << 3,
  pngAlpha = 1u << 4,  // RGBA, or RGB with a transparent colour
  png16Bit = 1u << 5,
  pngInterlaced = 1u << 6,
  jpegGray = 1u << 7,
  jpegCmyk = 1u << 8,  // CMYK or YCCK
  jpegProgressive = 1u << 9,
};
extern const unsigned engineUnreadableKinds;
