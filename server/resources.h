#pragma once
// The pages and the icon, compiled into the executable at build time.

#include <string_view>

namespace resources {
extern const std::string_view labPage;
extern const std::string_view productPage;
extern const std::string_view appIcon;
}  // namespace resources
