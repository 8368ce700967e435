#pragma once
// What the file layer's tests expect that differs between platforms. The
// shared suite (files_test.cpp) asks these; each platform's own test file
// (files-posix_test.cpp, files-win32_test.cpp) answers them beside the
// tests that only it has.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

namespace this_platform {

// The environment variable that names the system's temporary folder.
extern const std::string tempVariable;

// Whether the file or folder is open to the current user alone.
::testing::AssertionResult isPrivate(const std::filesystem::path& path);

// Whether the reason of an error text says this about a failure: POSIX
// says it in the words of strerror(); Windows in the system's message, in
// the user's language, which the test only asks to be there.
::testing::AssertionResult isReasonFor(std::string_view reason, std::errc code);

}  // namespace this_platform
