#pragma once

// The pass as the CPU runs it: the same results as the plain compositions of
// network.h, recorded on the kernels of parlune/kernels, with the elementwise
// steps fused into passes over whole rows and the layout changes between
// blocks read in place. runModel hands the whole pass here on the CPU; the
// stages are public so that the benchmark can time them one by one.

#include <vector>

#include "parlune/model/records.h"

namespace parlune {

// [B, T, 4100] chunk -> [B, T, F, 384] stacked band features.
array fusedBandSplit(const array& input, const std::vector<Band>& bands);

// Band features [B, T, F, 384] -> the final norm's output through every layer
// pair, band-major [B, F, T, 384] so that each band's rows are adjacent.
array fusedTransform(const array& z, const std::vector<LayerPair>& layers, const array& finalNorm);

// Band-major features [B, F, T, 384] -> masks [B, E, T, 4100], estimators on axis 1.
array fusedMasks(const array& h, const std::vector<MaskEstimator>& maskEstimators);

array fusedRunModel(const array& input, const std::vector<Band>& bands,
                    const std::vector<LayerPair>& layers, const array& finalNorm,
                    const std::vector<MaskEstimator>& maskEstimators);

}  // namespace parlune
