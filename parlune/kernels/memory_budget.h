#pragma once

#include <cstddef>

#include <mlx/stream.h>

namespace parlune::kernels {

// Left at MLX's defaults, the CPU allocator hands every freed buffer over
// 32 MB back to the system, and the eval loop allocates the outputs of
// operations long before they run. A forward pass frees and allocates
// buffers of the same few sizes in every block (up to four feature arrays
// each), so it would map and zero-fill tens of gigabytes of fresh pages per
// chunk and hold several blocks' buffers at once.

// For a pass whose feature arrays ([rows, 384] float32) take `featureBytes`:
// keeps enough freed buffers for the next block to reuse, and sets how far
// ahead of the work the kernels let allocations run. Set once by whoever owns
// the process, after the weights are evaluated: the ceiling counts from the
// memory in use then.
void budgetMemory(std::size_t featureBytes);

// Called by a kernel as the eval loop reaches it, before it allocates: when
// the buffers in use exceed the budget, waits until the stream has run the
// work recorded so far, which releases them. MLX's own memory limit would
// make the eval loop poll instead, taking a core from the work.
void waitForMemory(const mlx::core::Stream& stream);

}  // namespace parlune::kernels
