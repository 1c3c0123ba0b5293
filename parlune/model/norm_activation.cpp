#include <cmath>

#include <mlx/ops.h>

#include "parlune/model/constants.h"
#include "parlune/model/network.h"

namespace parlune {

namespace mx = mlx::core;

array rmsNorm(const array& x, const array& gamma) {
  auto norm = mx::sqrt(mx::sum(mx::multiply(x, x), -1, true));
  // A floor, not an addend: all-zero vectors stay zero.
  auto y = mx::divide(x, mx::maximum(norm, array(normFloor)));
  // Single-precision sqrt(D) folded into the gain fixes the float32 rounding.
  auto rootD = std::sqrt(static_cast<float>(x.shape(-1)));
  return mx::multiply(y, mx::multiply(array(rootD), gamma));
}

array gelu(const array& x) {
  auto half = mx::multiply(array(0.5f), x);
  auto e = mx::erf(mx::divide(x, array(geluDivisor)));
  return mx::multiply(half, mx::add(array(1.0f), e));
}

}  // namespace parlune
