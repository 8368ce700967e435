// Runs the path and query decoders over arbitrary targets and checks what
// the router relies on: a cleaned path is clean, and the redirect to it
// reads back as the same path, so no redirect ever leads to another one.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/url.h"

namespace {

bool isClean(std::string_view path) {
  if (!path.starts_with('/')) return false;
  if (path.find("//") != std::string_view::npos) return false;
  if (path.find("/./") != std::string_view::npos || path.find("/../") != std::string_view::npos)
    return false;
  return !path.ends_with("/.") && !path.ends_with("/..");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view target(reinterpret_cast<const char*>(data), size);
  auto question = target.find('?');
  std::string_view path = target.substr(0, question);
  std::string_view query = question == std::string_view::npos ? "" : target.substr(question + 1);

  for (bool plusIsBlank : {false, true}) {
    auto decoded = percentDecode(path, plusIsBlank);
    if (!decoded) continue;
    if (decoded->size() > path.size()) std::abort();
    auto again = percentDecode(encodePath(*decoded), false);
    if (!again || *again != *decoded) std::abort();
  }

  auto decoded = percentDecode(path, false);
  if (decoded) {
    std::string clean = cleanPath(*decoded);
    if (!isClean(clean) || cleanPath(clean) != clean) std::abort();
    auto followed = percentDecode(encodePath(clean), false);
    if (!followed || *followed != clean) std::abort();
  }

  for (const auto& [name, value] : parseQuery(query)) {
    if (name.size() > query.size() || value.size() > query.size()) std::abort();
  }
  return 0;
}
