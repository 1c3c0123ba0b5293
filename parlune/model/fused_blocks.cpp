/*
 * Records each stage of the fused CPU pass on the kernels, one block or one band at a time. The
 * attention and feed-forward halves normalise their own input first. The feed-forward kernel
 * leaves its second bias out, and it is added afterwards. A single band's mask head goes through
 * the same gatedMasks kernel as the whole set, as a list of one estimator holding one band.
 */
#include <mlx/ops.h>

#include "parlune/kernels/attention.h"
#include "parlune/kernels/linear.h"
#include "parlune/kernels/mask_head.h"
#include "parlune/kernels/norm.h"
#include "parlune/kernels/small_linear.h"
#include "parlune/model/fused_network.h"
#include "parlune/model/network.h"

namespace parlune {

namespace mx = mlx::core;

array attentionOutput(const array& h, const Attention& a) {
  auto gateLogits = kernels::smallLinear(h, a.gates, a.gatesBias);
  return linear(kernels::gatedRotaryAttention(linear(h, a.qkv), gateLogits), a.out);
}

array feedForwardProduct(const array& h, const FeedForward& f) {
  return kernels::feedForward(h, f.w1, f.b1, f.w2);
}

// Heads of the narrowest bands give 16 or 32 values a frame, too few for OpenBLAS
// to split well.
constexpr int smallOutputs = 64;

// The second layer's bias is left out here, because gatedMasks adds it. A w2 of [16, M] goes to
// smallLinear, and a w2 of [128, M] goes to the matmul path.
array maskHeadProduct(const array& x, const MaskBand& head) {
  auto hidden = kernels::linear(x, head.w1, head.b1, kernels::Activation::tanh);
  return head.w2.shape(0) <= smallOutputs ? kernels::smallLinear(hidden, head.w2, std::nullopt)
                                          : linear(hidden, head.w2);
}

array fusedAttention(const array& x, const Attention& a) {
  return attentionOutput(kernels::rmsNorm(x, a.gamma), a);
}

array fusedFeedForward(const array& x, const FeedForward& f) {
  // The second layer's bias is added outside the kernel, on the product of the normalised input.
  return mx::add(feedForwardProduct(kernels::rmsNorm(x, f.gamma), f), f.b2);
}

array fusedMaskBand(int j, const array& w1, const array& b1, const array& w2, const array& b2,
                    const array& h) {
  // Band j's features, h[:, :, j], with the band axis dropped; h here is [B, T, F, 384].
  auto x = mx::squeeze(
      mx::slice(h, {0, 0, j, 0}, {h.shape(0), h.shape(1), j + 1, h.shape(3)}), 2);
  // The product and its bias b2 are passed as one estimator of one band, and the resulting
  // estimator axis 1 is squeezed away.
  auto masks = kernels::gatedMasks({{maskHeadProduct(x, {w1, b1, w2, b2})}}, {{b2}});
  return mx::squeeze(masks, 1);
}

}  // namespace parlune
