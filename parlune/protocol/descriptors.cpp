#include "parlune/protocol/descriptors.h"

#include <cerrno>

#include <unistd.h>

namespace parlune {

bool writeFully(int descriptor, std::span<const std::byte> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t result = write(descriptor, bytes.data() + written, bytes.size() - written);
    if (result >= 0) {
      written += static_cast<std::size_t>(result);
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace parlune
