// NALUMIR: a local photo upscaler. Serves its pages on a loopback port that
// the operating system picks, says where (on Linux) and has the default
// browser open them. When it cannot listen it ends with status 0, saying why
// on Linux.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "jobs/engine.h"
#include "platform/files.h"
#include "platform/system.h"
#include "server/routes.h"
#include "server/server.h"

int main() {
  setAppDir(executableDir());
  claimInstanceTempDir();
  // A user's Ctrl+C takes the photos of a running job along.
  onStop(removeInstanceTempDir);
  // Known once the listener is open, and set before serving starts.
  std::uint16_t port = 0;
  auto server =
      Server::open([&port](http::Request& req, http::Response& res) { route(port, req, res); });
  if (!server) {
    reportStartFailure(server.error());
    return 0;
  }
  port = (*server)->port();
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  announceUrl(url);
  openBrowser(url);
  (*server)->serve();
  // Serving has ended for good: end at once, whatever requests or jobs are
  // still running, without unwinding their threads.
  std::_Exit(0);
}
