/*
 * Opens the Vulkan loader with dlopen and keeps it loaded for as long as the object lives.
 */
#include "gpu_check/vulkan_library.h"

#include <dlfcn.h>

std::unique_ptr<VulkanLibrary> VulkanLibrary::open() {
  void* handle = ::dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  auto entry =
      reinterpret_cast<PFN_vkGetInstanceProcAddr>(::dlsym(handle, "vkGetInstanceProcAddr"));
  // No object owns the handle yet, so it is closed here.
  if (entry == nullptr) {
    ::dlclose(handle);
    return nullptr;
  }
  return std::unique_ptr<VulkanLibrary>(new VulkanLibrary(handle, entry));
}

VulkanLibrary::~VulkanLibrary() {
  ::dlclose(handle_);
}
