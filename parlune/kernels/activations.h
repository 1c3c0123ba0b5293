#pragma once

#include <mlx/array.h>

namespace parlune::kernels {

using mlx::core::array;

// (0.5 · x) · (1 + erf(x / 1.4142135)), the exact GELU.
array gelu(const array& x);

// gelu(x + bias), bias running along the last axis: the first feed-forward
// layer's bias and activation in one pass over its product.
array addBiasGelu(const array& x, const array& bias);

// tanh(x + bias), the mask heads' hidden activation.
array addBiasTanh(const array& x, const array& bias);

}  // namespace parlune::kernels
