#pragma once

// The process's own use of file descriptors, below the frame and error writers.

#include <cstddef>
#include <span>

namespace parlune {

// Writes every byte to `descriptor`, retrying interrupted calls; false at the
// first other error.
bool writeFully(int descriptor, std::span<const std::byte> bytes);

}  // namespace parlune
