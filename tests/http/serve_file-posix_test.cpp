// What only POSIX systems refuse: a file without permissions, and a
// symbolic link that leads to itself.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "http/serve_file_test.h"
#include "support/scratch.h"

namespace fs = std::filesystem;

std::shared_ptr<void> platformOpenFailures(const fs::path& dir, std::vector<OpenFailure>& cases) {
  support::writeFile(dir / "locked", "x");
  fs::permissions(dir / "locked", fs::perms::none);
  fs::create_symlink("loop", dir / "loop");
  cases.push_back({"no permission", dir / "locked", 403, "403 Forbidden\n"});
  cases.push_back({"symlink loop", dir / "loop", 500, "500 Internal Server Error\n"});
  return nullptr;
}

// On a thread without the capabilities that let root open any file.
void asPlainUser(const std::function<void()>& body) {
  std::thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) == 0) {
      for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
        data[cap / 32].effective &= ~(1u << (cap % 32));
      (void)syscall(SYS_capset, &header, data);
    }
    body();
  }).join();
}
