/*
 * Builds the band width and start tables once, through call_once, whichever accessor is called
 * first.
 */
#include "parlune/model/bands.h"

#include <mutex>

namespace parlune {
namespace {

std::vector<int> widths;
std::vector<int> starts;
std::once_flag tablesBuilt;

void makeBandTables() {
  // Runs of equal width: (count, width in bins).
  constexpr int runs[][2] = {{24, 2}, {12, 4}, {8, 12}, {8, 24}, {8, 48}, {1, 128}, {1, 129}};
  for (const auto& [count, width] : runs) {
    widths.insert(widths.end(), count, width);
  }
  starts.push_back(0);
  for (int width : widths) {
    // Each bin holds 4 values, so starts advance by 4 · width; after the first run of 24 two-bin
    // bands, the next start is 192.
    starts.push_back(starts.back() + 4 * width);
  }
}

}  // namespace

const std::vector<int>& bandWidths() {
  std::call_once(tablesBuilt, makeBandTables);
  return widths;
}

const std::vector<int>& bandStarts() {
  std::call_once(tablesBuilt, makeBandTables);
  return starts;
}

}  // namespace parlune
