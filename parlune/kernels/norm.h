#pragma once

#include <optional>

#include <mlx/array.h>

namespace parlune::kernels {

using mlx::core::array;

// rmsNorm over the last axis: x / max(‖x‖₂, 1e-12) · (√D · gamma). x may be
// any view; the result is contiguous, of x's shape.
array rmsNorm(const array& x, const array& gamma);

// A residual sum and its normalisation, in one pass.
struct NormedSum {
  array sum;     // (y + bias) + x, or y + x without a bias
  array normed;  // rmsNorm(sum, gamma)
};

// y and x are views of one shape (a transposed view reads in place, so the
// results may take a layout the inputs do not have); bias runs along the last axis.
NormedSum addRmsNorm(const array& y, const std::optional<array>& bias, const array& x,
                     const array& gamma);

// addRmsNorm(...).normed alone, for when the sum is not needed again.
array rmsNormOfSum(const array& y, const std::optional<array>& bias, const array& x,
                   const array& gamma);

}  // namespace parlune::kernels
