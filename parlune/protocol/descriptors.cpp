#include "parlune/protocol/descriptors.h"

#include <array>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace parlune {

void reserveStandardDescriptors() {
  // In ascending order: every lower number is open by then, so open() returns
  // the one that is missing. A failed open leaves it closed; nothing else helps.
  constexpr std::array<int, 3> modes{O_WRONLY, O_RDONLY, O_RDONLY};
  for (int descriptor = 0; descriptor < static_cast<int>(modes.size()); ++descriptor) {
    if (fcntl(descriptor, F_GETFD) == -1) {
      open("/dev/null", modes[descriptor]);
    }
  }
}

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
