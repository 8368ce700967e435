#include "platform/engine_names.h"

const char engineFileName[] = "realesrgan-ncnn-vulkan";
const char engineMissingText[] = "Движок не установлен. Запустите scripts/install-engine.sh";
