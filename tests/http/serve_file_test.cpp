// Serving a file: the answers for a file that cannot be opened, told apart by
// the system's error code.

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "http/serve_file.h"
#include "support/handler_fakes.h"
#include "support/scratch.h"

namespace fs = std::filesystem;

namespace {

// Runs `body` on a thread without the capabilities that let root open any
// file, so that a file's permissions count as they would for the user.
void withoutOverride(const std::function<void()>& body) {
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

struct OpenFailure {
  std::string name;
  fs::path path;
  int status;
  std::string body;
};

TEST(ServeFile, FileThatCannotBeOpened) {
  support::ScratchDir dir;
  support::writeFile(dir.path() / "plain", "x");
  support::writeFile(dir.path() / "locked", "x");
  fs::permissions(dir.path() / "locked", fs::perms::none);
  fs::create_symlink("loop", dir.path() / "loop");
  const OpenFailure cases[] = {
      {"missing", dir.path() / "missing.png", 404, "404 page not found\n"},
      {"below a file", dir.path() / "plain" / "x.png", 404, "404 page not found\n"},
      {"no permission", dir.path() / "locked", 403, "403 Forbidden\n"},
      {"symlink loop", dir.path() / "loop", 500, "500 Internal Server Error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::FakeRequest req;
    support::RecordedResponse res;
    withoutOverride([&] { http::serveFile(req, res, c.path); });
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.headers["Content-Type"], "text/plain; charset=utf-8");
  }
}

}  // namespace
