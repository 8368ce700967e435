// NALUMIR: a local photo upscaler. Serves its pages on a loopback port that
// the operating system picks, says where (on Linux) and has the default
// browser open them.

#include <cstdlib>
#include <string>

#include "jobs/engine.h"
#include "platform/system.h"
#include "server/routes.h"
#include "server/server.h"

int main() {
  setAppDir(executableDir());
  auto server = Server::open(route);
  if (!server) return 0;
  std::string url = "http://127.0.0.1:" + std::to_string((*server)->port());
  announceUrl(url);
  openBrowser(url);
  (*server)->serve();
  // Serving has ended for good: end at once, whatever requests or jobs are
  // still running, without unwinding their threads.
  std::_Exit(0);
}
