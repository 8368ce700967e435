#include "platform/engine_names.h"

const char engineFileName[] = "realesrgan-ncnn-vulkan";
const char engineMissingText[] = "Движок не установлен. Запустите scripts/install-engine.sh";
const char cpuEngineFileName[] = "nalumir-cpu";
const char gpuCheckFileName[] = "nalumir-gpu-check";

// Both names come from the top CMakeLists.txt, which builds the layer.
const char engineLayerFolder[] = ENGINE_LAYER_FOLDER;
const char engineLayerName[] = ENGINE_LAYER_NAME;
