/*
 * Runs the band-split network on the plain MLX path, or hands the whole run to fusedRunModel when
 * useCpuKernels is true. Input values are cut into bands, and each band is normalised, projected
 * to modelDim features and stacked. Layer pairs then alternate a transformer over time within each
 * band and one over bands within each frame. A final norm feeds every mask estimator, whose
 * per-band outputs are concatenated back along the last axis.
 */
#include <mlx/ops.h>

#include "parlune/kernels/seam.h"
#include "parlune/model/bands.h"
#include "parlune/model/constants.h"
#include "parlune/model/fused_network.h"
#include "parlune/model/network.h"

namespace parlune {

namespace mx = mlx::core;

namespace {

// Each sublayer is wrapped in a residual: attention, then feed-forward, each added to its own
// input.
array applyBlock(const array& x, const Transformer& block) {
  auto a = mx::add(applyAttention(x, block.attention), x);
  return mx::add(applyFeedForward(a, block.feedForward), a);
}

}  // namespace

array bandValues(const array& chunk, int j) {
  auto first = mx::Shape(chunk.ndim(), 0);
  auto last = chunk.shape();
  first.back() = bandStarts()[j];
  last.back() = bandStarts()[j + 1];
  return mx::slice(chunk, first, last);
}

array applyLayerPair(const array& z, const LayerPair& pair) {
  int b = z.shape(0);
  int t = z.shape(1);
  int f = z.shape(2);
  // z is [b, t, f, dim]; moving f ahead of t turns each band into a sequence over time, giving b·f
  // sequences of length t.
  auto frames = mx::reshape(mx::transpose(z, {0, 2, 1, 3}), {b * f, t, modelDim});
  auto c = applyBlock(frames, pair.time);
  auto bands = mx::reshape(mx::transpose(mx::reshape(c, {b, f, t, modelDim}), {0, 2, 1, 3}),
                           {b * t, f, modelDim});
  return mx::reshape(applyBlock(bands, pair.freq), {b, t, f, modelDim});
}

array estimateMask(const MaskEstimator& heads, const array& h) {
  std::vector<array> slices;
  slices.reserve(heads.size());
  for (int j = 0; j < static_cast<int>(heads.size()); ++j) {
    const auto& head = heads[j];
    slices.push_back(applyMaskBand(j, head.w1, head.b1, head.w2, head.b2, h));
  }
  return mx::concatenate(slices, -1);
}

array projectBands(const array& input, const std::vector<Band>& bands) {
  std::vector<array> features;
  features.reserve(bands.size());
  for (int j = 0; j < static_cast<int>(bands.size()); ++j) {
    auto x = rmsNorm(bandValues(input, j), bands[j].gamma);
    features.push_back(linear(x, bands[j].weight, bands[j].bias));
  }
  return mx::stack(features, -2);
}

array runModel(const array& input, const std::vector<Band>& bands,
               const std::vector<LayerPair>& layers, const array& finalNorm,
               const std::vector<MaskEstimator>& maskEstimators) {
  if (kernels::useCpuKernels()) {
    return fusedRunModel(input, bands, layers, finalNorm, maskEstimators);
  }
  auto z = projectBands(input, bands);
  for (const auto& pair : layers) {
    z = applyLayerPair(z, pair);
  }
  auto h = rmsNorm(z, finalNorm);
  std::vector<array> masks;
  masks.reserve(maskEstimators.size());
  for (const auto& heads : maskEstimators) {
    masks.push_back(estimateMask(heads, h));
  }
  // Stacking gives [1, stems, ...]; squeezing drops the batch axis, which must have size 1.
  return mx::squeeze(mx::stack(masks, 1), 0);
}

std::size_t featureBytes(const mx::Shape& chunk, std::size_t bands) {
  std::size_t rows = bands;
  // Every axis but the last counts rows. For [1, 1101, 4100] and 62 bands, that is 68,262 rows of
  // 384 floats, or 104,850,432 bytes.
  for (std::size_t axis = 0; axis + 1 < chunk.size(); ++axis) rows *= chunk[axis];
  return rows * modelDim * sizeof(float);
}

}  // namespace parlune
