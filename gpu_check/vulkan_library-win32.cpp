/*
 * Opens the Vulkan loader with LoadLibraryExW and unloads it with the object, after which the
 * entry point must not be called.
 */
#include "gpu_check/vulkan_library.h"

#include <windows.h>

std::unique_ptr<VulkanLibrary> VulkanLibrary::open() {
  // From the system's folder only: never a vulkan-1.dll lying beside us.
  HMODULE module = ::LoadLibraryExW(L"vulkan-1.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return nullptr;
  auto entry = reinterpret_cast<PFN_vkGetInstanceProcAddr>(
      reinterpret_cast<void (*)()>(::GetProcAddress(module, "vkGetInstanceProcAddr")));
  // The module has no owner yet, so it is released by hand.
  if (entry == nullptr) {
    ::FreeLibrary(module);
    return nullptr;
  }
  return std::unique_ptr<VulkanLibrary>(new VulkanLibrary(module, entry));
}

VulkanLibrary::~VulkanLibrary() {
  ::FreeLibrary(static_cast<HMODULE>(handle_));
}
