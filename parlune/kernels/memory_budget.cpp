#include "parlune/kernels/memory_budget.h"

#include <mlx/memory.h>

namespace parlune::kernels {

namespace {

// In feature arrays. A block holds at most about seven at once: its input,
// the 4-wide projection or hidden layer, the 4/3-wide attention output, and
// the residual sums and their norms. Two more let the eval loop run a little
// ahead: when it has to wait for memory it polls, taking a core from the work,
// and each further array ahead saves time but adds to the resident peak
// (about 2.8 GB with the full-size model at nine).
constexpr std::size_t cachedFeatures = 12;
constexpr std::size_t featuresAhead = 9;

}  // namespace

void budgetMemory(std::size_t featureBytes) {
  namespace mx = mlx::core;
  mx::set_cache_limit(cachedFeatures * featureBytes);
  mx::set_memory_limit(mx::get_active_memory() + featuresAhead * featureBytes);
}

}  // namespace parlune::kernels
