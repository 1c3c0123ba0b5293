/*
 * One band's mask head on the plain ops: a tanh hidden layer, then a biased linear layer, whose
 * output halves are gated as the first half times the sigmoid of the second.
 */
#include <mlx/ops.h>

#include "parlune/model/network.h"

namespace parlune {

namespace mx = mlx::core;

array applyMaskBand(int j, const array& w1, const array& b1, const array& w2, const array& b2,
                    const array& h) {
  // h[:, :, j]: band j's features, band axis dropped.
  auto x = mx::squeeze(
      mx::slice(h, {0, 0, j, 0}, {h.shape(0), h.shape(1), j + 1, h.shape(3)}), 2);
  auto y = linear(mx::tanh(linear(x, w1, b1)), w2, b2);
  // The two halves are equal, so 8w outputs give two of 4w.
  auto halves = mx::split(y, 2, -1);
  return mx::multiply(halves[0], mx::sigmoid(halves[1]));
}

}  // namespace parlune
