#include "parlune/kernels/memory_budget.h"

#include <atomic>
#include <future>
#include <limits>

#include <mlx/backend/cpu/encoder.h>
#include <mlx/memory.h>

namespace parlune::kernels {

namespace mx = mlx::core;

namespace {

// In feature arrays. A block holds at most about seven at once: its input,
// the 4-wide projection or hidden layer, the 4/3-wide attention output, and
// the residual sums and their norms; the rest lets the eval loop stay a few
// operations ahead of the work.
constexpr std::size_t cachedFeatures = 12;
constexpr std::size_t featuresAhead = 9;

std::atomic<std::size_t> memoryCeiling{std::numeric_limits<std::size_t>::max()};

}  // namespace

void budgetMemory(std::size_t featureBytes) {
  mx::set_cache_limit(cachedFeatures * featureBytes);
  memoryCeiling = mx::get_active_memory() + featuresAhead * featureBytes;
}

void waitForMemory(const mx::Stream& stream) {
  if (mx::get_active_memory() <= memoryCeiling.load()) {
    return;
  }
  std::promise<void> drained;
  auto done = drained.get_future();
  mx::cpu::get_command_encoder(stream).dispatch([&drained] { drained.set_value(); });
  done.wait();
}

}  // namespace parlune::kernels
