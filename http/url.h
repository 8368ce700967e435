#pragma once
// Request paths and queries.

#include <map>
#include <optional>
#include <string>
#include <string_view>

// The clean form of a request path: no "." or ".." segments, no doubled
// slashes, always starting with "/"; a trailing slash is kept. "/a/../b" is
// "/b", "//about" is "/about", "/.." is "/".
std::string cleanPath(std::string_view path);

// Text with its %XX escapes decoded (and "+" read as a blank when asked, as
// in queries); nothing when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsBlank);

// A path as it may stand in a Location header: every byte outside the
// unreserved characters and "/" escaped, so percentDecode gives it back.
std::string encodePath(std::string_view path);

// Query parameters, first value of each name, with + and %XX decoded.
std::map<std::string, std::string, std::less<>> parseQuery(std::string_view query);
