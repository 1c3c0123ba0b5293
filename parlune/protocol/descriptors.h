#pragma once

// The process's own use of file descriptors, below the frame and error writers.

#include <cstddef>
#include <span>

namespace parlune {

// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null, so that no
// file opened later takes its number. Standard input is opened write-only and
// the other two read-only: using one still fails as on a closed descriptor.
void reserveStandardDescriptors();

// Writes every byte to `descriptor`, retrying interrupted calls; false at the
// first other error.
bool writeFully(int descriptor, std::span<const std::byte> bytes);

}  // namespace parlune
