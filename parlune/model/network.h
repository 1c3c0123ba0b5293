#pragma once

#include <vector>

#include "parlune/model/records.h"

namespace parlune {

// Every function records MLX operations on the default stream and returns an
// unevaluated array; nothing here evaluates, checks shapes or throws itself.

// x times the stored [outputs, inputs] weight, transposed at every use.
array linear(const array& x, const array& weight);
array linear(const array& x, const array& weight, const array& bias);

array rmsNorm(const array& x, const array& gamma);
array gelu(const array& x);
array applyFeedForward(const array& x, const FeedForward& f);
array applyAttention(const array& x, const Attention& a);
array applyMaskBand(int j, const array& w1, const array& b1, const array& w2, const array& b2,
                    const array& h);

// [B, T, 4100] chunk -> [B, T, F, 384] stacked band features.
array projectBands(const array& input, const std::vector<Band>& bands);

// [B, T, F, 384] -> same: `time` along the frames of each band, then `freq`
// along the bands of each frame, each half with its input added back.
array applyLayerPair(const array& z, const LayerPair& pair);

// Normalised [B, T, F, 384] features -> one source's [B, T, 4100] mask.
array estimateMask(const MaskEstimator& heads, const array& h);

// [1, T, 4100] chunk -> [3, T, 4100] masks in estimator-list order.
array runModel(const array& input, const std::vector<Band>& bands,
               const std::vector<LayerPair>& layers, const array& finalNorm,
               const std::vector<MaskEstimator>& maskEstimators);

}  // namespace parlune
