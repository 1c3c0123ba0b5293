#pragma once

#include <vector>

namespace parlune {

// The network's fixed sizes.
inline constexpr int modelDim = 384;  // band features, every block's width
inline constexpr int headCount = 8;   // attention heads per block
inline constexpr int headDim = 64;    // values per head; 8 x 64 = 512

// Width in frequency bins of each of the 62 bands, in band order; the
// widths sum to 1025 bins, 4 values each. Built once, on first read.
const std::vector<int>& bandWidths();

}  // namespace parlune
