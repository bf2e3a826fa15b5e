/*
 * Fills a buffer from getrandom(), looping because a call may return fewer bytes than asked or be
 * interrupted by a signal; another failure can leave it partly filled.
 */
#include "sec/Random.h"

#include <sys/random.h>

#include <cerrno>

namespace sec {

OSStatus randomCopyBytes(std::size_t count, void* bytes) {
  if (count > 0 && !bytes) return errSecParam;
  auto* p = static_cast<unsigned char*>(bytes);
  while (count > 0) {
    const ssize_t n = ::getrandom(p, count, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errSecIO;
    }
    p += n;
    count -= static_cast<std::size_t>(n);
  }
  return errSecSuccess;
}

}  // namespace sec
