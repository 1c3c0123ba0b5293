/*
 * Trims a range inward to whole huge pages before advising the kernel.
 */
#include "parlune/kernels/huge_pages.h"

#include <cstdint>

#include <sys/mman.h>

namespace parlune::kernels {

void preferHugePages([[maybe_unused]] void* data, [[maybe_unused]] std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t hugePage = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // For example, a range starting at 3 MB and 4 MB long ends at 7 MB, so first is 4 MB, last is 6
  // MB, and only [4 MB, 6 MB) is advised.
  const std::uintptr_t first = (begin + hugePage - 1) & ~(hugePage - 1);
  const std::uintptr_t last = (begin + bytes) & ~(hugePage - 1);
  if (first < last) {
    madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#endif
}

}  // namespace parlune::kernels
