/*
 * Dense layers that multiply the input by the transposed stored weight, with an optional bias
 * broadcast onto the last axis.
 */
#include <mlx/ops.h>

#include "parlune/model/network.h"

namespace parlune {

namespace mx = mlx::core;

array linear(const array& x, const array& weight) {
  return mx::matmul(x, mx::transpose(weight));
}

array linear(const array& x, const array& weight, const array& bias) {
  return mx::add(linear(x, weight), bias);
}

}  // namespace parlune
