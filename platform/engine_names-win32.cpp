#include "platform/engine_names.h"

const char engineFileName[] = "realesrgan-ncnn-vulkan.exe";
const char engineMissingText[] = "Движок не установлен. Запустите Install-engine.cmd";

const char engineLayerFolder[] = "";
const char engineLayerName[] = "";

// Measured under Wine: the Windows engine refuses palette PNGs.
const unsigned engineUnreadableKinds = pngPalette | pngPaletteAlpha;
