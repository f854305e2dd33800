// The raw-punch archive: every attendance body a device uploads, as received.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "attendance/attendance.h"
#include "host/base/errors.h"

namespace attendance {

void saveLogToFile(const host::StoredFile& fn, std::string_view text, bool append, bool /*ctlsize*/) {
  const int fd = host::open_to_write(fn, append, false);
  // One write call per piece; a body that cannot be written is dropped, the
  // upload goes on without its archive copy.
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR)
    throw host::FileError("cannot close " + fn.path().string() + ": " + std::strerror(errno));
}

}  // namespace attendance
