// nalumir-gpu-check: the Vulkan devices of this machine, one line each,
// "device TYPE NAME" (TYPE: integrated, discrete, virtual, cpu or other, as
// Vulkan reports it), then "end". The tool runs it before a job with
// gpu=auto, so that no GPU driver is ever loaded into the tool itself.
// Exit status 0 with the list, 1 when there is no loader or no instance.

#include <cstdint>
#include <cstdio>
#include <vector>

#include "gpu_check/vulkan_library.h"

namespace {

const char* typeWord(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
      return "integrated";
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
      return "discrete";
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
      return "virtual";
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
      return "cpu";
    default:
      return "other";
  }
}

// The instance, destroyed on every way out.
struct Instance {
  VkInstance handle = VK_NULL_HANDLE;
  PFN_vkDestroyInstance destroy = nullptr;
  Instance() = default;
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  ~Instance() {
    if (handle != VK_NULL_HANDLE && destroy != nullptr) destroy(handle, nullptr);
  }
};

int fail(const char* why, VkResult result = VK_SUCCESS) {
  std::printf("failed %s %d\n", why, static_cast<int>(result));
  return 1;
}

}  // namespace

int main() {
  std::unique_ptr<VulkanLibrary> library = VulkanLibrary::open();
  if (!library) return fail("no Vulkan loader");
  PFN_vkGetInstanceProcAddr proc = library->getInstanceProcAddr();
  auto createInstance =
      reinterpret_cast<PFN_vkCreateInstance>(proc(VK_NULL_HANDLE, "vkCreateInstance"));
  if (createInstance == nullptr) return fail("no vkCreateInstance");

  VkApplicationInfo application{};
  application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  application.pApplicationName = "nalumir-gpu-check";
  application.apiVersion = VK_API_VERSION_1_0;
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &application;
  Instance instance;
  if (VkResult created = createInstance(&info, nullptr, &instance.handle); created != VK_SUCCESS)
    return fail("vkCreateInstance", created);
  instance.destroy =
      reinterpret_cast<PFN_vkDestroyInstance>(proc(instance.handle, "vkDestroyInstance"));
  auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(
      proc(instance.handle, "vkEnumeratePhysicalDevices"));
  auto properties = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(
      proc(instance.handle, "vkGetPhysicalDeviceProperties"));
  if (instance.destroy == nullptr || enumerate == nullptr || properties == nullptr)
    return fail("no instance functions");

  std::uint32_t count = 0;
  if (VkResult counted = enumerate(instance.handle, &count, nullptr); counted != VK_SUCCESS)
    return fail("vkEnumeratePhysicalDevices", counted);
  std::vector<VkPhysicalDevice> devices(count);
  VkResult listed = enumerate(instance.handle, &count, devices.data());
  if (listed != VK_SUCCESS && listed != VK_INCOMPLETE)
    return fail("vkEnumeratePhysicalDevices", listed);
  devices.resize(count);
  for (VkPhysicalDevice device : devices) {
    VkPhysicalDeviceProperties facts{};
    properties(device, &facts);
    std::printf("device %s %s\n", typeWord(facts.deviceType), facts.deviceName);
  }
  std::printf("end\n");
  return 0;
}
