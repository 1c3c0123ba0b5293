#pragma once

#include <cstddef>
#include <vector>

#include "parlune/model/records.h"

namespace parlune {

// Every function records MLX operations on the default stream and returns an
// unevaluated array; nothing here evaluates, checks shapes or throws itself.
// runModel alone looks at the device: on the CPU it records the whole pass on
// the kernels of parlune/kernels instead (fused_network.h).

// x times the stored [outputs, inputs] weight, transposed at every use.
array linear(const array& x, const array& weight);
array linear(const array& x, const array& weight, const array& bias);

array rmsNorm(const array& x, const array& gamma);
array gelu(const array& x);
array applyFeedForward(const array& x, const FeedForward& f);
array applyAttention(const array& x, const Attention& a);
array applyMaskBand(int j, const array& w1, const array& b1, const array& w2, const array& b2,
                    const array& h);

// chunk[..., band j's values], a view.
array bandValues(const array& chunk, int j);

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

// Bytes of one float32 feature array, [B, T, F, 384], of the pass over a
// [B, T, 4100] chunk with `bands` bands: the unit the pass's memory comes in.
std::size_t featureBytes(const mlx::core::Shape& chunk, std::size_t bands);

}  // namespace parlune
