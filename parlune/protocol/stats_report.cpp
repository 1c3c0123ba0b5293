/*
 * Collects the process's physical footprint and MLX's peak and cache memory counters, and writes
 * all four in bytes as one JSON line on standard error.
 */
#include "parlune/protocol/stats_report.h"

#include <cstdint>

#include <mlx/memory.h>

#include "parlune/platform/footprint.h"
#include "parlune/protocol/standard_error.h"

namespace parlune {

void writeStatsReport() {
  const Footprint footprint = physicalFootprint();
  const auto mlxPeak = static_cast<std::int64_t>(mlx::core::get_peak_memory());
  const auto mlxCache = static_cast<std::int64_t>(mlx::core::get_cache_memory());
  writeJsonLine({{"footprint", footprint.current},
                 {"peakFootprint", footprint.peak},
                 {"mlxPeak", mlxPeak},
                 {"mlxCache", mlxCache}});
}

}  // namespace parlune
