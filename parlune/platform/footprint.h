#pragma once

#include <cstdint>

namespace parlune {

// Physical memory the system charges to this process, in bytes.
struct Footprint {
  std::uint64_t current;
  std::uint64_t peak;  // highest `current` in the process's life
};

// Both figures are 0 when the system cannot be asked.
Footprint physicalFootprint();

}  // namespace parlune
