#pragma once

#include <cstddef>

namespace parlune::kernels {

// Left at MLX's defaults, the CPU allocator hands every freed buffer over
// 32 MB back to the system, and the eval loop allocates the outputs of
// operations long before they run. A forward pass frees and allocates
// buffers of the same few sizes in every block (up to four feature arrays
// each), so it would map and zero-fill tens of gigabytes of fresh pages per
// chunk and hold several blocks' buffers at once.
//
// For a pass whose feature arrays ([rows, 384] float32) take `featureBytes`:
// keeps enough freed buffers for the next block to reuse, and makes the eval
// loop wait rather than allocate more than about a block ahead of the work.
void budgetMemory(std::size_t featureBytes);

}  // namespace parlune::kernels
