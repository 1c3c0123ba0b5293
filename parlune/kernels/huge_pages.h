#pragma once

#include <cstddef>

namespace parlune::kernels {

// Asks the system to back the whole 2 MB pages inside [data, data + bytes)
// with huge pages when they are first touched. A feature array takes tens of
// thousands of ordinary pages, each a fault to fill and a TLB entry to walk
// for the matrix products that read it. Only a hint: where the system has no
// such pages, nothing changes.
void preferHugePages(void* data, std::size_t bytes);

}  // namespace parlune::kernels
