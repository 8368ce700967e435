// Processes on this machine, as Linux's /proc shows them.

#include <string>
#include <vector>

#include "support/children.h"
#include "support/scratch.h"

namespace support {

const std::string abortedEnd = "signal: aborted";

std::vector<int> processesMentioning(const std::string& text) {
  std::vector<int> pids;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    auto name = entry.path().filename().string();
    // Only the all-digit entries are processes; stoi would throw on a name such as "self".
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The kernel separates arguments with NUL bytes here, so `text` is found only within a single
    // argument.
    if (readFile(entry.path() / "cmdline").find(text) != std::string::npos)
      pids.push_back(std::stoi(name));
  }
  return pids;
}

std::optional<std::pair<std::size_t, std::size_t>> threadsAndDescriptors() {
  auto count = [](const char* dir) {
    std::size_t entries = 0;
    std::error_code failed;
    for (fs::directory_iterator entry(dir, failed), end; !failed && entry != end;
         entry.increment(failed))
      ++entries;
    return failed ? std::optional<std::size_t>() : entries;
  };
  // Counted before the descriptors, so that the listing's own descriptor
  // is in neither count.
  auto threads = count("/proc/self/task");
  auto descriptors = count("/proc/self/fd");
  if (!threads || !descriptors) return std::nullopt;
  // The listing of /proc/self/fd holds a descriptor open while it counts, hence one less.
  return std::pair{*threads, *descriptors - 1};
}

bool running(int pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The program's name stands in parentheses and may contain some itself, so the last one is
  // sought: in "42 (a) b) S" the state is two characters past it. A zombie, state Z, has already
  // ended and counts as not running.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace support
