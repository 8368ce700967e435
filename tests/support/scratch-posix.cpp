// A file's access on POSIX systems: its permission bits.

#include <sys/stat.h>

#include "support/scratch.h"

namespace support {

std::optional<bool> ownerAlone(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;
  return (status.st_mode & 0777) == 0600;
}

}  // namespace support
