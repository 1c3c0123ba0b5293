#pragma once

#include <vector>

#include "parlune/model/records.h"

namespace parlune {

// Every function records MLX operations on the default stream and returns an
// unevaluated array; nothing here evaluates, checks shapes or throws itself.

array rmsNorm(const array& x, const array& gamma);
array gelu(const array& x);
array applyFeedForward(const array& x, const FeedForward& f);
array applyAttention(const array& x, const Attention& a);
array applyMaskBand(int j, const array& w1, const array& b1, const array& w2, const array& b2,
                    const array& h);

// [B, T, 4100] chunk -> [B, T, F, 384] stacked band features.
array projectBands(const array& input, const std::vector<Band>& bands);

// [1, T, 4100] chunk -> [3, T, 4100] masks in estimator-list order.
array runModel(const array& input, const std::vector<Band>& bands,
               const std::vector<LayerPair>& layers, const array& finalNorm,
               const std::vector<MaskEstimator>& maskEstimators);

}  // namespace parlune
