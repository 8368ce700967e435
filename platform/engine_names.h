#pragma once
// The engine's file name, the installer to name when it is missing, and the
// Vulkan layer the engine runs with, which differ by platform.

extern const char engineFileName[];
extern const char engineMissingText[];

// Our own engine, which runs on the CPU, and the look at the machine's Vulkan
// devices that decides gpu=auto: both programs beside the executable.
extern const char cpuEngineFileName[];
extern const char gpuCheckFileName[];

// A Vulkan layer that the engine runs with when its manifest, named after
// it, is in this folder beside the executable; both empty where there is
// none.
extern const char engineLayerFolder[];
extern const char engineLayerName[];
