// The temporary folder and a file's access on POSIX systems.

#include <sys/stat.h>

#include "support/scratch.h"

namespace support {

TempDirOverride::TempDirOverride(const fs::path& dir) {
  first_.emplace("TMPDIR", dir.string());
}

// Its permission bits.
std::optional<bool> ownerAlone(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;
  return (status.st_mode & 0777) == 0600;
}

void placeFolder(const fs::path& from, const fs::path& at) {
  fs::create_directory_symlink(fs::absolute(from), at);
}

}  // namespace support
