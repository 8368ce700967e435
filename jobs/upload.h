#pragma once
// POST "/up": one photo in, the engine's ×4 PNG out.

#include <cstdint>
#include <string>
#include <string_view>

#include "http/http.h"

inline constexpr std::uint64_t maxPixels = 24000000;
inline constexpr std::size_t outputTailLines = 30;

void up(http::Request& req, http::Response& res);

// The client's file name from its last "." on, lower-cased; empty when no
// dot stands after the last path separator.
std::string uploadExtension(std::string_view fileName);

// The engine's tile size: the field when it is one the engine takes, else "0".
std::string_view tileRule(std::string_view field);

// The field unchanged when it reads as a decimal integer from 0 to 63,
// else "auto".
std::string gpuRule(std::string_view field);

// "exit status 2"; codes from 65,536 up in hexadecimal, as Windows status codes read.
std::string exitStatusText(std::uint32_t code);
