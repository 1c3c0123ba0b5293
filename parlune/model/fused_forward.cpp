#include <mlx/ops.h>

#include "parlune/kernels/mask_head.h"
#include "parlune/kernels/memory_budget.h"
#include "parlune/kernels/norm.h"
#include "parlune/model/bands.h"
#include "parlune/model/fused_network.h"
#include "parlune/model/network.h"

namespace parlune {

namespace mx = mlx::core;

namespace {

// Blocks alternate between [B, F, T, 384] (time: sequences of frames) and
// [B, T, F, 384] (freq: sequences of bands); swapping the middle axes is a
// view, and the kernel after a block reads it in place.
array swapMiddle(const array& a) {
  return mx::transpose(a, {0, 2, 1, 3});
}

struct BlockInput {
  array x;  // any view, [B, S, L, 384]: S sequences of L positions
  array h;  // x normalised for the attention half, contiguous
};

// A block's result before its last sum: (product + bias) + attended.
struct BlockOutput {
  array product;
  array bias;
  array attended;
};

BlockOutput applyBlock(const BlockInput& in, const Transformer& block) {
  auto shape = in.h.shape();
  auto sequences = mx::reshape(in.h, {shape[0] * shape[1], shape[2], shape[3]});
  auto y = mx::reshape(attentionOutput(sequences, block.attention), shape);
  auto [attended, h] = kernels::addRmsNorm(y, std::nullopt, in.x, block.feedForward.gamma);
  return {feedForwardProduct(h, block.feedForward), block.feedForward.b2, attended};
}

// The next block's input, summed and normalised across the layout change.
BlockInput enterNext(const BlockOutput& out, const array& gamma) {
  auto [x, h] = kernels::addRmsNorm(swapMiddle(out.product), out.bias, swapMiddle(out.attended),
                                    gamma);
  return {x, h};
}

// The transformer stack from the band features z [B, T, F, 384] to the final
// normalisation, band-major [B, F, T, 384] so that each band's rows are adjacent.
array transform(const array& z, const std::vector<LayerPair>& layers, const array& finalNorm) {
  std::vector<const Transformer*> blocks;
  for (const auto& pair : layers) {
    blocks.push_back(&pair.time);
    blocks.push_back(&pair.freq);
  }
  if (blocks.empty()) {
    return kernels::rmsNorm(swapMiddle(z), finalNorm);
  }
  auto frames = swapMiddle(z);
  BlockInput in{frames, kernels::rmsNorm(frames, blocks.front()->attention.gamma)};
  for (size_t i = 0;; ++i) {
    auto out = applyBlock(in, *blocks[i]);
    if (i + 1 == blocks.size()) {
      return kernels::rmsNormOfSum(swapMiddle(out.product), out.bias, swapMiddle(out.attended),
                                   finalNorm);
    }
    in = enterNext(out, blocks[i + 1]->attention.gamma);
  }
}

}  // namespace

array fusedRunModel(const array& input, const std::vector<Band>& bands,
                    const std::vector<LayerPair>& layers, const array& finalNorm,
                    const std::vector<MaskEstimator>& maskEstimators) {
  kernels::budgetMemory(static_cast<std::size_t>(input.shape(0)) * input.shape(1) *
                        bands.size() * modelDim * sizeof(float));
  auto h = transform(projectBands(input, bands), layers, finalNorm);
  std::vector<std::vector<array>> products, biases;
  for (const auto& heads : maskEstimators) {
    products.emplace_back();
    biases.emplace_back();
    for (int j = 0; j < static_cast<int>(heads.size()); ++j) {
      auto x = mx::squeeze(mx::slice(h, {0, j, 0, 0}, {h.shape(0), j + 1, h.shape(2), h.shape(3)}),
                           1);
      products.back().push_back(maskHeadProduct(x, heads[j]));
      biases.back().push_back(heads[j].b2);
    }
  }
  return mx::squeeze(kernels::gatedMasks(products, biases), 0);
}

}  // namespace parlune
