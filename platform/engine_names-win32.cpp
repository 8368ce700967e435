#include "platform/engine_names.h"

const char engineFileName[] = "realesrgan-ncnn-vulkan.exe";
const char engineMissingText[] = "Движок не установлен. Запустите Install-engine.cmd";

const char engineLayerFolder[] = "";
const char engineLayerName[] = "";

// Measured under Wine: the Windows engine refuses palette and grey PNGs and
// grey JPEGs ("decode image … failed", exit 0, no result); grey with alpha,
// CMYK and YCCK JPEGs and interlaced PNGs it reads right.
const unsigned engineUnreadableKinds = pngPalette | pngPaletteAlpha | pngGray | jpegGray;
