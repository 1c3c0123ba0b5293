/*
 * Computes gated multi-head self-attention. The input is normalised and projected to q, k and v
 * split into heads, and q and k are rotated. After attention, each head's output is scaled by a
 * per-position sigmoid gate, then the heads are merged and projected out.
 */
#include <mlx/fast.h>
#include <mlx/ops.h>

#include "parlune/model/constants.h"
#include "parlune/model/network.h"

namespace parlune {

namespace mx = mlx::core;

namespace {

array group(const array& t, int index) {
  return mx::take(t, array(index), 0);
}

// Adjacent feature pairs, positions counted from 0 along the L axis.
array rotate(const array& x) {
  return mx::fast::rope(x, headDim, true, ropeBase, 1.0f, 0);
}

}  // namespace

array applyAttention(const array& x, const Attention& a) {
  int n = x.shape(0);
  int l = x.shape(1);
  auto h = rmsNorm(x, a.gamma);
  // The shape [n, l, 3·8·64] is reshaped and transposed to [3, n, heads, l, headDim], so group()
  // picks q, k or v along axis 0.
  auto t = mx::transpose(mx::reshape(linear(h, a.qkv), {n, l, 3, headCount, headDim}),
                         {2, 0, 3, 1, 4});
  auto q = rotate(group(t, 0));
  auto k = rotate(group(t, 1));
  auto v = group(t, 2);
  auto o = mx::fast::scaled_dot_product_attention(q, k, v, attentionScale, "", std::nullopt,
                                                  std::nullopt, false);
  auto gates = mx::expand_dims(
      mx::transpose(mx::sigmoid(linear(h, a.gates, a.gatesBias)), {0, 2, 1}), -1);
  auto merged = mx::reshape(mx::transpose(mx::multiply(o, gates), {0, 2, 1, 3}),
                            {n, l, headCount * headDim});
  return linear(merged, a.out);
}

}  // namespace parlune
