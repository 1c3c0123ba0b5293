#include "parlune/platform/processors.h"

#include <algorithm>
#include <thread>

namespace parlune {

// macOS has no CPU affinity or CPU quota for a process.
std::size_t usableProcessorCount() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace parlune
