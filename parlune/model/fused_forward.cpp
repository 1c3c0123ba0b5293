#include <mlx/ops.h>

#include "parlune/kernels/attention.h"
#include "parlune/kernels/linear.h"
#include "parlune/kernels/mask_head.h"
#include "parlune/kernels/norm.h"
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

// Attention from the normalised input h [N, L, 384] up to and including the
// output projection, without the residual.
array attentionOutput(const array& h, const Attention& a) {
  auto gateLogits = kernels::linear(h, a.gates, a.gatesBias);
  auto attended = kernels::gatedRotaryAttention(kernels::linear(h, a.qkv), gateLogits);
  return kernels::linear(attended, a.out);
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
  const auto& f = block.feedForward;
  auto shape = in.h.shape();
  auto sequences = mx::reshape(in.h, {shape[0] * shape[1], shape[2], shape[3]});
  auto y = mx::reshape(attentionOutput(sequences, block.attention), shape);
  auto [attended, h] = kernels::addRmsNorm(y, std::nullopt, in.x, f.gamma);
  // The second layer's bias joins the residual sum after it.
  return {kernels::feedForward(h, f.w1, f.b1, f.w2), f.b2, attended};
}

// The next block's input, summed and normalised across the layout change.
BlockInput enterNext(const BlockOutput& out, const array& gamma) {
  auto [x, h] = kernels::addRmsNorm(swapMiddle(out.product), out.bias, swapMiddle(out.attended),
                                    gamma);
  return {x, h};
}

// A mask head from band j's features x [B, T, 384], before the second
// layer's bias, which gatedMasks adds.
array maskHeadProduct(const array& x, const MaskBand& head) {
  auto hidden = kernels::linear(x, head.w1, head.b1, kernels::Activation::tanh);
  return kernels::linear(hidden, head.w2);
}

}  // namespace

array fusedBandSplit(const array& input, const std::vector<Band>& bands) {
  std::vector<array> features;
  features.reserve(bands.size());
  for (int j = 0; j < static_cast<int>(bands.size()); ++j) {
    auto x = kernels::rmsNorm(bandValues(input, j), bands[j].gamma);
    features.push_back(kernels::linear(x, bands[j].weight, bands[j].bias));
  }
  return mx::stack(features, -2);
}

array fusedTransform(const array& z, const std::vector<LayerPair>& layers, const array& finalNorm) {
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

array fusedMasks(const array& h, const std::vector<MaskEstimator>& maskEstimators) {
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
  return kernels::gatedMasks(products, biases);
}

array fusedRunModel(const array& input, const std::vector<Band>& bands,
                    const std::vector<LayerPair>& layers, const array& finalNorm,
                    const std::vector<MaskEstimator>& maskEstimators) {
  auto h = fusedTransform(fusedBandSplit(input, bands), layers, finalNorm);
  return mx::squeeze(fusedMasks(h, maskEstimators), 0);
}

}  // namespace parlune
