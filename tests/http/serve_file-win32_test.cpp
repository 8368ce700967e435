// What only Windows refuses: a file that another program holds open without
// sharing it.

#include "http/serve_file_test.h"
#include "platform/win32.h"
#include "support/scratch.h"

namespace fs = std::filesystem;

std::shared_ptr<void> platformOpenFailures(const fs::path& dir, std::vector<OpenFailure>& cases) {
  support::writeFile(dir / "held", "x");
  HANDLE held = CreateFileW((dir / "held").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  cases.push_back({"held without sharing", dir / "held", 403, "403 Forbidden\n"});
  return {held, [](HANDLE handle) { CloseHandle(handle); }};
}

void asPlainUser(const std::function<void()>& body) {
  body();
}
