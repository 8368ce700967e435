#include "platform/engine_names.h"

const char engineFileName[] = "realesrgan-ncnn-vulkan.exe";
const char engineMissingText[] = "Движок не установлен. Запустите Install-engine.cmd";
const char cpuEngineFileName[] = "nalumir-cpu.exe";
const char gpuCheckFileName[] = "nalumir-gpu-check.exe";

const char engineLayerFolder[] = "";
const char engineLayerName[] = "";

// Measured under Wine: the Windows engine refuses palette, grey and 16-bit
// PNGs and grey JPEGs ("decode image … failed", exit 0, no result), and
// reads a CMYK JPEG's colours otherwise than browsers show them; grey with
// alpha, YCCK and progressive JPEGs and interlaced PNGs it reads right.
const unsigned engineUnreadableKinds =
    pngPalette | pngPaletteAlpha | pngGray | png16Bit | jpegGray | jpegCmyk;
