#pragma once

#include <vector>

namespace parlune {

// Width in frequency bins of each of the 62 bands, in band order; the
// widths sum to 1025 bins, 4 values each. Built once, on first read.
const std::vector<int>& bandWidths();

// Where each band's values start in a frame of 4100, in band order, with the
// frame's end last: band j holds values [starts[j], starts[j + 1]).
const std::vector<int>& bandStarts();

}  // namespace parlune
