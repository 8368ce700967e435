/*
 * Gives the Windows build its program names, ending in .exe, and leaves both layer strings empty.
 */
#include "platform/engine_names.h"

const char engineFileName[] = "realesrgan-ncnn-vulkan.exe";
const char engineMissingText[] = "Движок не установлен. Запустите Install-engine.cmd";
const char cpuEngineFileName[] = "nalumir-cpu.exe";
const char gpuCheckFileName[] = "nalumir-gpu-check.exe";

const char engineLayerFolder[] = "";
const char engineLayerName[] = "";
