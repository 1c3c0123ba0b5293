#include "parlune/kernels/memory_budget.h"

#include <mlx/memory.h>

namespace parlune::kernels {

namespace {

// In feature arrays. A block's buffers: its input and normalised input, the
// 4-wide projection, the 4/3-wide attention output, the residual sums and
// their norms, and the 4-wide hidden layer, which takes the projection's place.
constexpr std::size_t cachedFeatures = 14;
constexpr std::size_t featuresAhead = 7;

}  // namespace

void budgetMemory(std::size_t featureBytes) {
  namespace mx = mlx::core;
  mx::set_cache_limit(cachedFeatures * featureBytes);
  mx::set_memory_limit(mx::get_active_memory() + featuresAhead * featureBytes);
}

}  // namespace parlune::kernels
