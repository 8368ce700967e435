#pragma once
// The system's Vulkan loader, opened at run time so that a machine without
// one is a plain answer ("no loader") rather than a program that cannot start.

#include <memory>

#include <vulkan/vulkan_core.h>

class VulkanLibrary {
 public:
  // Null when the system has no loader.
  static std::unique_ptr<VulkanLibrary> open();
  VulkanLibrary(const VulkanLibrary&) = delete;
  VulkanLibrary& operator=(const VulkanLibrary&) = delete;
  ~VulkanLibrary();

  // The loader's own entry point, from which every other function is had.
  PFN_vkGetInstanceProcAddr getInstanceProcAddr() const { return getInstanceProcAddr_; }

 private:
  VulkanLibrary(void* handle, PFN_vkGetInstanceProcAddr entry)
      : handle_(handle), getInstanceProcAddr_(entry) {}
  void* handle_;
  PFN_vkGetInstanceProcAddr getInstanceProcAddr_;
};
