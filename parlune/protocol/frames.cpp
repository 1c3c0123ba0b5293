#include "parlune/protocol/frames.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "parlune/protocol/descriptors.h"
#include "parlune/protocol/error_report.h"

namespace parlune {

bool readExactly(std::int64_t count, void* destination) {
  auto* bytes = static_cast<std::byte*>(destination);
  std::int64_t received = 0;
  while (received < count) {
    const ssize_t result =
        read(STDIN_FILENO, bytes + received, static_cast<std::size_t>(count - received));
    if (result > 0) {
      received += result;
    } else if (result == 0) {
      return false;
    } else if (errno != EINTR) {
      exitWithError("Couldn't read the request", 1);
    }
  }
  return true;
}

void writeAll(std::span<const std::byte> bytes) {
  if (!writeFully(STDOUT_FILENO, bytes)) {
    // The reader is gone (EPIPE, with SIGPIPE ignored) or the pipe broke:
    // there is nobody left to answer.
    _exit(0);
  }
}

void writeFrame(std::span<const std::byte> payload) {
  const std::uint64_t count = payload.size();
  if (count > UINT32_MAX) {
    // Kept in release builds: a truncated count would desynchronise the reader.
    std::fputs("parlune: frame payload of 2^32 bytes or more\n", stderr);
    std::abort();
  }
  const std::array<std::byte, 4> header{
      std::byte(count), std::byte(count >> 8), std::byte(count >> 16), std::byte(count >> 24)};
  writeAll(header);
  if (count > 0) {
    writeAll(payload);
  }
}

}  // namespace parlune
