#pragma once
// Why a photo or a result is refused, told apart by its code as
// http::Failure's are. Only these are faults of the bytes (the sender's, or
// the engine's for a result); any other failure of the photo layer is the
// system's (memory, zlib, files) and its text says what failed.

#include <string>
#include <system_error>

#include "platform/result.h"

enum class PhotoFault {
  // The bytes break their format, or end before the picture does.
  damaged = 1,
  // A JPEG coded arithmetically, which browsers show and no decoder here reads.
  arithmeticCoding = 2,
};
std::error_code make_error_code(PhotoFault fault);

template <>
struct std::is_error_code_enum<PhotoFault> : std::true_type {};

// The reason, after "png: " or "jpeg: ", with the code PhotoFault::damaged.
Error damagedPng(std::string reason);
Error damagedJpeg(std::string reason);

// Whether a failure is a fault of the photo's (or the result's) bytes.
bool isPhotoFault(const Error& failure);
