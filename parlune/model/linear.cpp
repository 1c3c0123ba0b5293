#include <mlx/ops.h>

#include "parlune/kernels/linear.h"
#include "parlune/kernels/seam.h"
#include "parlune/model/network.h"

namespace parlune {

namespace mx = mlx::core;

array linear(const array& x, const array& weight) {
  if (kernels::useCpuKernels()) return kernels::linear(x, weight);
  return mx::matmul(x, mx::transpose(weight));
}

array linear(const array& x, const array& weight, const array& bias) {
  if (kernels::useCpuKernels()) return kernels::linear(x, weight, bias);
  return mx::add(linear(x, weight), bias);
}

}  // namespace parlune
