#include "jobs/device_choice.h"

#include "jobs/deadline.h"
#include "jobs/engine.h"
#include "jobs/limits.h"
#include "platform/engine_names.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"

std::string coresText(unsigned cores) {
  const unsigned lastTwo = cores % 100, last = cores % 10;
  std::string_view word = "ядер";
  if (lastTwo < 11 || lastTwo > 14) {
    if (last == 1)
      word = "ядро";
    else if (last >= 2 && last <= 4)
      word = "ядра";
  }
  return std::to_string(cores) + " " + std::string(word);
}

namespace {

// A thread on each core the tool may use: what our engine runs, as it
// inherits the tool's affinity.
std::string processorCores() {
  return coresText(static_cast<unsigned>(usableCores()));
}

}  // namespace

std::string processorName() {
  return "Процессор (" + processorCores() + ")";
}

std::optional<std::string> firstGpu(std::string_view output) {
  std::optional<std::string> gpu;
  bool whole = false;
  while (!output.empty()) {
    std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == "end") {
      whole = true;
      break;
    }
    constexpr std::string_view device = "device ";
    if (gpu || !line.starts_with(device)) continue;
    line.remove_prefix(device.size());
    std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos || line.substr(0, blank) == "cpu") continue;
    gpu = std::string(line.substr(blank + 1));
  }
  return whole ? gpu : std::nullopt;
}

std::vector<std::string> softwareDevices(std::string_view output) {
  std::vector<std::string> names;
  while (!output.empty()) {
    std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == "end") return names;
    constexpr std::string_view software = "device cpu ";
    if (line.starts_with(software) && line.size() > software.size())
      names.emplace_back(line.substr(software.size()));
  }
  return {};
}

std::string deviceName(std::string_view name, const std::vector<std::string>& software) {
  for (const std::string& slow : software)
    if (slow == name) return std::string(name) + std::string(softwareDeviceMark);
  return std::string(name);
}

std::optional<std::string> deviceCheck(std::stop_token stop) {
  Deadline deadline(std::move(stop), jobLimits().gpuCheckTime);
  CollectedRun run =
      runCollecting({utf8(appDir() / gpuCheckFileName), {}, utf8(appDir())}, deadline.token());
  if (!run.exit || *run.exit != 0) return std::nullopt;
  return std::move(run.output);
}

namespace {

std::optional<std::string> findGpu(std::stop_token stop) {
  std::optional<std::string> output = deviceCheck(std::move(stop));
  if (!output) return std::nullopt;
  return firstGpu(*output);
}

}  // namespace

DeviceChoice chooseDevice(std::string_view gpu, std::stop_token stop) {
  if (gpu != "auto") return {std::string(gpu), std::nullopt};
  const bool real = !engineMissing("0"), ours = !engineMissing(cpuDevice);
  if (!ours) return {"auto", std::nullopt};
  if (!real)
    return {std::string(cpuDevice),
            "Авто: движок для видеокарты не установлен, работает процессор"};
  if (std::optional<std::string> found = findGpu(std::move(stop)))
    return {"auto", "Авто: найдена видеокарта " + *found + ", работает движок Vulkan"};
  return {std::string(cpuDevice), "Авто: видеокарта для Vulkan не найдена, работает процессор"};
}

std::string startLine(std::string_view gpu, const EngineRequest& request) {
  const std::string tile = ", фрагмент " + std::to_string(request.tile);
  if (gpu == cpuDevice) return "Запуск на процессоре (" + processorCores() + ")" + tile;
  return "Запуск GPU " + std::string(gpu) + tile;
}
