// Serving a file: the answers for a file that cannot be opened, told apart by
// the system's error code.

#include "http/serve_file_test.h"

#include <gtest/gtest.h>

#include "http/serve_file.h"
#include "support/handler_fakes.h"
#include "support/scratch.h"

namespace {

TEST(ServeFile, FileThatCannotBeOpened) {
  support::ScratchDir dir;
  support::writeFile(dir.path() / "plain", "x");
  std::vector<OpenFailure> cases = {
      {"missing", dir.path() / "missing.png", 404, "404 page not found\n"},
      {"below a file", dir.path() / "plain" / "x.png", 404, "404 page not found\n"},
  };
  // Kept until the cases have run: what holds this platform's failures.
  auto held = platformOpenFailures(dir.path(), cases);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::FakeRequest req;
    support::RecordedResponse res;
    asPlainUser([&] { http::serveFile(req, res, c.path); });
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.headers["Content-Type"], "text/plain; charset=utf-8");
  }
}

}  // namespace
