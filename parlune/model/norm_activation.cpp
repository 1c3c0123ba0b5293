#include <cmath>

#include <mlx/ops.h>

#include "parlune/kernels/activations.h"
#include "parlune/kernels/norm.h"
#include "parlune/kernels/seam.h"
#include "parlune/model/network.h"

namespace parlune {

namespace mx = mlx::core;

array rmsNorm(const array& x, const array& gamma) {
  if (kernels::useCpuKernels()) return kernels::rmsNorm(x, gamma);
  auto norm = mx::sqrt(mx::sum(mx::multiply(x, x), -1, true));
  // A floor, not an addend: all-zero vectors stay zero.
  auto y = mx::divide(x, mx::maximum(norm, array(1e-12f)));
  // Single-precision sqrt(D) folded into the gain fixes the float32 rounding.
  auto rootD = std::sqrt(static_cast<float>(x.shape(-1)));
  return mx::multiply(y, mx::multiply(array(rootD), gamma));
}

array gelu(const array& x) {
  if (kernels::useCpuKernels()) return kernels::gelu(x);
  auto half = mx::multiply(array(0.5f), x);
  auto e = mx::erf(mx::divide(x, array(1.4142135f)));
  return mx::multiply(half, mx::add(array(1.0f), e));
}

}  // namespace parlune
