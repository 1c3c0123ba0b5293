#pragma once

#include <vector>

#include <mlx/array.h>

namespace parlune::kernels {

using mlx::core::array;

// The mask heads' last step for every estimator and band at once.
// products[e][j]: head j of estimator e before its bias, [B, T, 2·K_j];
// biases[e][j]: its bias, 2·K_j values. For each head, y = product + bias is
// cut into halves (p, g) and gives p · sigmoid(g); the bands' K_j values lie
// side by side in band order and the estimators are stacked on axis 1:
// result [B, E, T, ΣK_j], written once, with no concatenation or stack after.
array gatedMasks(const std::vector<std::vector<array>>& products,
                 const std::vector<std::vector<array>>& biases);

}  // namespace parlune::kernels
