#pragma once
// Which device runs a job, and how the tool names it: our engine on the
// processor, or the real engine on a GPU through Vulkan. gpu=auto looks at
// the machine's Vulkan devices through nalumir-gpu-check, a program beside
// the executable run as a child, so that no GPU driver is ever loaded into
// the tool itself.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine_contract/engine_request.h"

// "1 ядро", "2 ядра", "5 ядер", "21 ядро": the count with its Russian plural.
std::string coresText(unsigned cores);

// The processor as /devices lists it and the board names it, such as
// "Процессор (2 ядра)": the logical cores our engine uses.
std::string processorName();

// The first GPU in the device check's output: the name of the first device
// whose Vulkan type is not "cpu" (lavapipe, llvmpipe and SwiftShader are of
// that type). Nothing when there is none, or when the output is no whole list.
std::optional<std::string> firstGpu(std::string_view output);

// The names of the software devices (Vulkan type "cpu": the processor
// through a driver) in the device check's output; none unless the list is whole.
std::vector<std::string> softwareDevices(std::string_view output);

// A device's name as the device list shows it: a software device says that
// it is one, and slow, so that nobody takes it for a GPU.
inline constexpr std::string_view softwareDeviceMark = " (программный, медленно)";
std::string deviceName(std::string_view name, const std::vector<std::string>& software);

// The device check's output, when it ran to its end within
// jobLimits().gpuCheckTime with status 0.
std::optional<std::string> deviceCheck(std::stop_token stop);

// The device a job runs on: `gpu` as the upload's GPU rule gave it (a device
// index, "auto" or cpuDevice) and, for "auto", what it chose and why, for
// the board. Any failure of the check (no program, a crash, no answer within
// jobLimits().gpuCheckTime) counts as no GPU.
struct DeviceChoice {
  std::string gpu;  // what the engine is run with: cpuDevice or the field as it was
  std::optional<std::string> reason;  // auto's choice in words
};
DeviceChoice chooseDevice(std::string_view gpu, std::stop_token stop);

// The board's first line of an engine's run: the device and what is asked of it.
std::string startLine(std::string_view gpu, const EngineRequest& request);
