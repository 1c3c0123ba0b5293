#include "parlune/model/bands.h"

#include <mutex>

namespace parlune {
namespace {

std::vector<int> widths;
std::once_flag widthsBuilt;

void makeBandWidths() {
  // Runs of equal width: (count, width in bins).
  constexpr int runs[][2] = {{24, 2}, {12, 4}, {8, 12}, {8, 24}, {8, 48}, {1, 128}, {1, 129}};
  for (const auto& [count, width] : runs) {
    widths.insert(widths.end(), count, width);
  }
}

}  // namespace

const std::vector<int>& bandWidths() {
  std::call_once(widthsBuilt, makeBandWidths);
  return widths;
}

}  // namespace parlune
