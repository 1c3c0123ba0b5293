#pragma once

#include <optional>

#include <mlx/array.h>

namespace parlune::kernels {

using mlx::core::array;

// x · weightᵀ (+ bias) for a weight of only a few rows, such as the eight
// attention gates: one pass over x's rows on all threads, where OpenBLAS
// would spend more on splitting so narrow a product than on the arithmetic.
// x: [..., K], any view; weight: [n, K]; bias: n values. Result [..., n].
array smallLinear(const array& x, const array& weight, const std::optional<array>& bias);

}  // namespace parlune::kernels
