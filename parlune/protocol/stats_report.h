#pragma once

namespace parlune {

// {"footprint", "peakFootprint", "mlxPeak", "mlxCache"} in bytes, as one JSON
// line on standard error.
void writeStatsReport();

}  // namespace parlune
