#include <mlx/ops.h>

#include "parlune/kernels/activations.h"
#include "parlune/kernels/attention.h"
#include "parlune/kernels/mask_head.h"
#include "parlune/kernels/norm.h"
#include "parlune/model/fused_network.h"
#include "parlune/model/network.h"

namespace parlune {

namespace mx = mlx::core;

array attentionOutput(const array& h, const Attention& a) {
  auto heads = kernels::gatedRotaryAttention(linear(h, a.qkv), linear(h, a.gates, a.gatesBias));
  return linear(heads, a.out);
}

array feedForwardProduct(const array& h, const FeedForward& f) {
  return linear(kernels::addBiasGelu(linear(h, f.w1), f.b1), f.w2);
}

array maskHeadProduct(const array& x, const MaskBand& head) {
  return linear(kernels::addBiasTanh(linear(x, head.w1), head.b1), head.w2);
}

array fusedAttention(const array& x, const Attention& a) {
  return attentionOutput(kernels::rmsNorm(x, a.gamma), a);
}

array fusedFeedForward(const array& x, const FeedForward& f) {
  return mx::add(feedForwardProduct(kernels::rmsNorm(x, f.gamma), f), f.b2);
}

array fusedMaskBand(int j, const array& w1, const array& b1, const array& w2, const array& b2,
                    const array& h) {
  auto x = mx::squeeze(
      mx::slice(h, {0, 0, j, 0}, {h.shape(0), h.shape(1), j + 1, h.shape(3)}), 2);
  auto masks = kernels::gatedMasks({{maskHeadProduct(x, {w1, b1, w2, b2})}}, {{b2}});
  return mx::squeeze(masks, 1);
}

}  // namespace parlune
