/*
 * Applies a pre-normalised two-layer GELU feed-forward, without the residual.
 */
#include "parlune/model/network.h"

namespace parlune {

array applyFeedForward(const array& x, const FeedForward& f) {
  auto h = rmsNorm(x, f.gamma);
  return linear(gelu(linear(h, f.w1, f.b1)), f.w2, f.b2);
}

}  // namespace parlune
