// The raw-punch archive: every attendance body a device uploads, as received.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "attendance/attendance.h"
#include "host/base/errors.h"

namespace attendance {

void saveLogToFile(const std::string& fn, std::string_view text, bool append, bool /*ctlsize*/) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  const int fd = ::open(fn.c_str(), flags, 0644);
  if (fd < 0) throw host::FileError("cannot open " + fn + ": " + std::strerror(errno));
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
  if (::close(fd) != 0 && errno != EINTR) throw host::FileError("cannot close " + fn + ": " + std::strerror(errno));
}

}  // namespace attendance
