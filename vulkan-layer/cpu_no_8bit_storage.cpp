// A Vulkan layer that hides 8-bit storage from CPU devices (Mesa's lavapipe)
// and changes nothing for any other device.
//
// Why: when a device offers 8-bit storage, the engine's last shader writes
// each output byte as clamp(uint(floor(v)), 0, 255). Converting a negative
// float to unsigned is undefined; GPUs saturate it to 0, lavapipe wraps it to
// 4294967295, which the clamp turns into 255: a channel that should read 0
// reads 255. Without 8-bit storage the engine writes floats and clamps them
// on the CPU, which is right everywhere.
//
// The layer answers vkGetPhysicalDeviceFeatures2(KHR) with the three 8-bit
// storage features cleared and leaves VK_KHR_8bit_storage out of the device
// extensions, both for devices of type VK_PHYSICAL_DEVICE_TYPE_CPU only.
// Everything else goes straight to the next layer or driver.

#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

// The loader looks the entry point up by name, so it needs an unmangled name and must be visible
// outside the library.
#define LAYER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Dispatchable handles start with the loader's dispatch table pointer, which
// an instance shares with its physical devices: that pointer is the key.
void* keyOf(const void* handle) {
  // Reads the memory behind the handle, which must be non-null and not yet destroyed.
  return *static_cast<void* const*>(handle);
}

// The next layer's or driver's functions for one instance. A pointer is null where the next one
// lacks the function; getInstanceProcAddr then hands out no replacement, so the null is not
// called.
struct InstanceFunctions {
  PFN_vkGetInstanceProcAddr getInstanceProcAddr;
  PFN_vkDestroyInstance destroyInstance;
  PFN_vkGetPhysicalDeviceProperties getProperties;
  PFN_vkGetPhysicalDeviceFeatures2 getFeatures2;
  PFN_vkGetPhysicalDeviceFeatures2 getFeatures2Khr;
  PFN_vkEnumerateDeviceExtensionProperties enumerateExtensions;
};

// Only what the layer itself calls on a device; the application gets the other device functions
// straight from the next layer.
struct DeviceFunctions {
  PFN_vkGetDeviceProcAddr getDeviceProcAddr;
  PFN_vkDestroyDevice destroyDevice;
};

// Guards both tables, since instances and devices may be created and used on several threads. It
// is held just for a lookup or a change, not while calling down the chain.
std::mutex tablesLock;
std::unordered_map<void*, InstanceFunctions> instances;
std::unordered_map<void*, DeviceFunctions> devices;

// Returns a copy, so the caller can use it after the lock is released even if the table changes.
// The handle must belong to an instance that createInstance registered, or at() throws.
InstanceFunctions instanceFunctions(const void* handle) {
  std::lock_guard lock(tablesLock);
  return instances.at(keyOf(handle));
}

DeviceFunctions deviceFunctions(const void* handle) {
  std::lock_guard lock(tablesLock);
  return devices.at(keyOf(handle));
}

bool isCpu(VkPhysicalDevice physicalDevice, const InstanceFunctions& next) {
  VkPhysicalDeviceProperties properties{};
  // Asks the next layer directly, so the answer does not pass through this layer again.
  next.getProperties(physicalDevice, &properties);
  return properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
}

// The loader's link info for this layer in a create-info chain.
template <typename Info, VkStructureType type>
Info* linkInfo(const void* next) {
  for (auto* item = static_cast<const VkBaseInStructure*>(next); item; item = item->pNext) {
    auto* info = reinterpret_cast<const Info*>(item);
    // Several loader structures share this sType and differ in `function`, so both are checked,
    // the type first, because `function` exists only in that type. The const is cast away because
    // the callers must advance the link.
    if (item->sType == type && info->function == VK_LAYER_LINK_INFO) return const_cast<Info*>(info);
  }
  return nullptr;
}

// An application can ask for the same three flags through either of two structures, so both are
// cleared wherever they stand in the chain. Other structures keep the driver's answers.
void clearEightBitStorage(VkPhysicalDeviceFeatures2* features) {
  for (auto* item = static_cast<VkBaseOutStructure*>(features->pNext); item; item = item->pNext) {
    if (item->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_8BIT_STORAGE_FEATURES) {
      auto* storage = reinterpret_cast<VkPhysicalDevice8BitStorageFeatures*>(item);
      storage->storageBuffer8BitAccess = VK_FALSE;
      storage->uniformAndStorageBuffer8BitAccess = VK_FALSE;
      storage->storagePushConstant8 = VK_FALSE;
    } else if (item->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES) {
      auto* vulkan12 = reinterpret_cast<VkPhysicalDeviceVulkan12Features*>(item);
      vulkan12->storageBuffer8BitAccess = VK_FALSE;
      vulkan12->uniformAndStorageBuffer8BitAccess = VK_FALSE;
      vulkan12->storagePushConstant8 = VK_FALSE;
    }
  }
}

VKAPI_ATTR void VKAPI_CALL getFeatures2(VkPhysicalDevice physicalDevice,
                                        VkPhysicalDeviceFeatures2* features) {
  InstanceFunctions next = instanceFunctions(physicalDevice);
  // The driver fills in the structures first; clearing them before the call would be overwritten.
  next.getFeatures2(physicalDevice, features);
  if (isCpu(physicalDevice, next)) clearEightBitStorage(features);
}

// A twin of getFeatures2 for the KHR name: a driver may offer just one of the two, so each
// replacement calls its own counterpart.
VKAPI_ATTR void VKAPI_CALL getFeatures2Khr(VkPhysicalDevice physicalDevice,
                                           VkPhysicalDeviceFeatures2* features) {
  InstanceFunctions next = instanceFunctions(physicalDevice);
  next.getFeatures2Khr(physicalDevice, features);
  if (isCpu(physicalDevice, next)) clearEightBitStorage(features);
}

VKAPI_ATTR VkResult VKAPI_CALL enumerateDeviceExtensions(VkPhysicalDevice physicalDevice,
                                                         const char* layerName, uint32_t* count,
                                                         VkExtensionProperties* properties) {
  if (layerName && std::strcmp(layerName, LAYER_NAME) == 0) {
    *count = 0;  // this layer brings no extension of its own
    return VK_SUCCESS;
  }
  InstanceFunctions next = instanceFunctions(physicalDevice);
  if (!isCpu(physicalDevice, next))
    return next.enumerateExtensions(physicalDevice, layerName, count, properties);

  // The whole list, then the same list without 8-bit storage, handed out
  // by the usual two-call rule.
  std::vector<VkExtensionProperties> all;
  VkResult result;
  // The list can grow between the two calls. If it goes from 100 to 101 entries, the second call
  // fills 100 and returns VK_INCOMPLETE, and the loop starts over with a fresh count.
  do {
    uint32_t total = 0;
    result = next.enumerateExtensions(physicalDevice, layerName, &total, nullptr);
    if (result != VK_SUCCESS) return result;
    all.resize(total);
    result = next.enumerateExtensions(physicalDevice, layerName, &total, all.data());
    // The second call may also deliver fewer entries than announced; the empty rest is cut off.
    all.resize(total);
  } while (result == VK_INCOMPLETE);
  if (result != VK_SUCCESS) return result;
  std::erase_if(all, [](const VkExtensionProperties& extension) {
    return std::strcmp(extension.extensionName, VK_KHR_8BIT_STORAGE_EXTENSION_NAME) == 0;
  });

  auto available = static_cast<uint32_t>(all.size());
  // The count is taken after the filtering, so the array that the caller then allocates fits the
  // shortened list.
  if (!properties) {
    *count = available;
    return VK_SUCCESS;
  }
  // With 99 extensions left and room for 50, 50 are copied and VK_INCOMPLETE is returned; with
  // room for 120, 99 are copied and the result is VK_SUCCESS. `count` ends up as the number
  // written.
  uint32_t copied = std::min(*count, available);
  std::memcpy(properties, all.data(), copied * sizeof(VkExtensionProperties));
  *count = copied;
  return copied < available ? VK_INCOMPLETE : VK_SUCCESS;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL getInstanceProcAddr(VkInstance instance, const char* name);
// Declared ahead because getInstanceProcAddr hands it out before its definition.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL getDeviceProcAddr(VkDevice device, const char* name);

// Takes the next layer's lookup function from the loader's chain, creates the instance through it,
// and then records the functions to call later. On a failure nothing is recorded.
VKAPI_ATTR VkResult VKAPI_CALL createInstance(const VkInstanceCreateInfo* info,
                                              const VkAllocationCallbacks* allocator,
                                              VkInstance* instance) {
  auto* link = linkInfo<VkLayerInstanceCreateInfo, VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO>(
      info->pNext);
  if (!link) return VK_ERROR_INITIALIZATION_FAILED;
  // Must be read before the link is advanced on the following line.
  PFN_vkGetInstanceProcAddr nextGet = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
  link->u.pLayerInfo = link->u.pLayerInfo->pNext;  // the next layer finds its own link
  // No instance exists yet, so the lookup is made with a null one.
  auto nextCreate = reinterpret_cast<PFN_vkCreateInstance>(nextGet(nullptr, "vkCreateInstance"));
  if (!nextCreate) return VK_ERROR_INITIALIZATION_FAILED;
  VkResult result = nextCreate(info, allocator, instance);
  if (result != VK_SUCCESS) return result;

  // Looked up for the new instance, so the answers fit the version and extensions it was created
  // with.
  auto get = [&](const char* function) { return nextGet(*instance, function); };
  InstanceFunctions next{
      nextGet,
      reinterpret_cast<PFN_vkDestroyInstance>(get("vkDestroyInstance")),
      reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(get("vkGetPhysicalDeviceProperties")),
      reinterpret_cast<PFN_vkGetPhysicalDeviceFeatures2>(get("vkGetPhysicalDeviceFeatures2")),
      reinterpret_cast<PFN_vkGetPhysicalDeviceFeatures2>(get("vkGetPhysicalDeviceFeatures2KHR")),
      reinterpret_cast<PFN_vkEnumerateDeviceExtensionProperties>(
          get("vkEnumerateDeviceExtensionProperties"))};
  std::lock_guard lock(tablesLock);
  // Recorded before returning, so the application cannot use the instance before the table knows
  // it.
  instances[keyOf(*instance)] = next;
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroyInstance(VkInstance instance,
                                           const VkAllocationCallbacks* allocator) {
  // Vulkan allows destroying a null handle, and keyOf cannot read one.
  if (!instance) return;
  InstanceFunctions next = instanceFunctions(instance);
  {
    // Erased before the call down: afterwards the handle can no longer be read for its key, and a
    // new instance on another thread might already have the same key, whose entry would then be
    // lost.
    std::lock_guard lock(tablesLock);
    instances.erase(keyOf(instance));
  }
  next.destroyInstance(instance, allocator);
}

// The same steps as createInstance, with a link that carries both an instance and a device lookup
// function. The create info's features and extensions are passed on unchanged.
VKAPI_ATTR VkResult VKAPI_CALL createDevice(VkPhysicalDevice physicalDevice,
                                            const VkDeviceCreateInfo* info,
                                            const VkAllocationCallbacks* allocator,
                                            VkDevice* device) {
  auto* link =
      linkInfo<VkLayerDeviceCreateInfo, VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO>(info->pNext);
  if (!link) return VK_ERROR_INITIALIZATION_FAILED;
  PFN_vkGetInstanceProcAddr nextGetInstance = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
  PFN_vkGetDeviceProcAddr nextGetDevice = link->u.pLayerInfo->pfnNextGetDeviceProcAddr;
  link->u.pLayerInfo = link->u.pLayerInfo->pNext;
  auto nextCreate =
      reinterpret_cast<PFN_vkCreateDevice>(nextGetInstance(nullptr, "vkCreateDevice"));
  if (!nextCreate) return VK_ERROR_INITIALIZATION_FAILED;
  VkResult result = nextCreate(physicalDevice, info, allocator, device);
  if (result != VK_SUCCESS) return result;

  // vkDestroyDevice is the one device function kept here, because destroyDevice must clear the
  // table before passing the call on.
  DeviceFunctions next{nextGetDevice, reinterpret_cast<PFN_vkDestroyDevice>(
                                          nextGetDevice(*device, "vkDestroyDevice"))};
  std::lock_guard lock(tablesLock);
  devices[keyOf(*device)] = next;
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroyDevice(VkDevice device, const VkAllocationCallbacks* allocator) {
  if (!device) return;
  DeviceFunctions next = deviceFunctions(device);
  {
    // Erased before the device goes, for the same reasons as in destroyInstance.
    std::lock_guard lock(tablesLock);
    devices.erase(keyOf(device));
  }
  next.destroyDevice(device, allocator);
}

// Returns from the enclosing function on a match and otherwise falls through. It needs a variable
// called `name` in scope; INTERCEPT(vkCreateDevice, createDevice) compares that with
// "vkCreateDevice".
#define INTERCEPT(function, replacement)                      \
  if (std::strcmp(name, #function) == 0) {                    \
    return reinterpret_cast<PFN_vkVoidFunction>(replacement); \
  }

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL getInstanceProcAddr(VkInstance instance,
                                                             const char* name) {
  // These two must be answered without an instance, since they are needed to create one.
  INTERCEPT(vkGetInstanceProcAddr, getInstanceProcAddr)
  INTERCEPT(vkCreateInstance, createInstance)
  if (!instance) return nullptr;
  InstanceFunctions next = instanceFunctions(instance);
  // Only what the driver has: a replacement must never stand for nothing.
  PFN_vkVoidFunction own = next.getInstanceProcAddr(instance, name);
  // On a driver without vkGetPhysicalDeviceFeatures2KHR, for example, the caller gets null and can
  // tell that the function is absent.
  if (!own) return nullptr;
  INTERCEPT(vkDestroyInstance, destroyInstance)
  INTERCEPT(vkCreateDevice, createDevice)
  INTERCEPT(vkGetDeviceProcAddr, getDeviceProcAddr)
  INTERCEPT(vkDestroyDevice, destroyDevice)
  INTERCEPT(vkGetPhysicalDeviceFeatures2, getFeatures2)
  INTERCEPT(vkGetPhysicalDeviceFeatures2KHR, getFeatures2Khr)
  INTERCEPT(vkEnumerateDeviceExtensionProperties, enumerateDeviceExtensions)
  return own;
}

// Replaces only itself and vkDestroyDevice; without the latter, entries would stay in the table
// after their devices are gone. Other names resolve to the next layer's pointers, so those calls
// bypass this layer.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL getDeviceProcAddr(VkDevice device, const char* name) {
  INTERCEPT(vkGetDeviceProcAddr, getDeviceProcAddr)
  INTERCEPT(vkDestroyDevice, destroyDevice)
  if (!device) return nullptr;
  return deviceFunctions(device).getDeviceProcAddr(device, name);
}

}  // namespace

// The loader calls this first to agree on an interface version and to learn the two lookup
// functions, through which it reaches the rest of the layer.
LAYER_EXPORT VKAPI_ATTR VkResult VKAPI_CALL
vkNegotiateLoaderLayerInterfaceVersion(VkNegotiateLayerInterface* interface) {
  if (!interface || interface->sType != LAYER_NEGOTIATE_INTERFACE_STRUCT)
    return VK_ERROR_INITIALIZATION_FAILED;
  if (interface->loaderLayerInterfaceVersion < 2) return VK_ERROR_INITIALIZATION_FAILED;
  // Settles on version 2 even if the loader offers a higher one: an offer of 5 is answered with 2.
  interface->loaderLayerInterfaceVersion = 2;
  interface->pfnGetInstanceProcAddr = getInstanceProcAddr;
  interface->pfnGetDeviceProcAddr = getDeviceProcAddr;
  // Null tells the loader that the layer has no separate lookup for physical-device functions;
  // those it replaces are found through getInstanceProcAddr.
  interface->pfnGetPhysicalDeviceProcAddr = nullptr;
  return VK_SUCCESS;
}
