/*
 * Reads a whole regular file into a byte vector in 64 KiB chunks, retrying reads interrupted by
 * signals; answers false when it cannot be opened, is not regular, a read fails or memory runs
 * out.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/platform/platform.h"

namespace kiv::platform {

bool read_whole_file(const char* path, std::vector<uint8_t>& out) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // Left untouched when open fails; after a later failure it may hold part of the file.
  out.clear();
  if (ok) {
    try {
      out.reserve(static_cast<size_t>(st.st_size));
      uint8_t chunk[65536];
      for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          ok = false;
          break;
        }
        if (n == 0) break;
        out.insert(out.end(), chunk, chunk + n);
      }
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace kiv::platform
