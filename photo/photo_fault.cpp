/*
 * Gives photo faults an error category of their own and builds errors with the damaged code, so
 * that isPhotoFault tells them from other failures by category alone.
 */
#include "photo/photo_fault.h"

namespace {

class PhotoFaultCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "photo"; }
  std::string message(int value) const override {
    switch (static_cast<PhotoFault>(value)) {
      case PhotoFault::damaged:
        return "the photo is damaged";
      case PhotoFault::arithmeticCoding:
        return "the photo is a JPEG of arithmetic coding";
    }
    return "photo fault";
  }
};

}  // namespace

std::error_code make_error_code(PhotoFault fault) {
  // One shared instance, because error categories compare by address: codes from two objects would
  // never be equal.
  static const PhotoFaultCategory category;
  return {static_cast<int>(fault), category};
}

Error damagedPng(std::string reason) {
  return {"png: " + std::move(reason), PhotoFault::damaged};
}

Error damagedJpeg(std::string reason) {
  return {"jpeg: " + std::move(reason), PhotoFault::damaged};
}

bool isPhotoFault(const Error& failure) {
  return failure.code.category() == make_error_code(PhotoFault::damaged).category();
}
