#pragma once

#include <mlx/array.h>

namespace parlune::kernels {

// The attention half of a transformer block between its two projections, fused
// for the CPU: rotary embedding of queries and keys, softmax attention of every
// position over all positions of its sequence, and the per-head sigmoid gate.
// projection: float32 [N, L, 3 * heads * 64], queries then keys then values,
// head by head; gateLogits: float32 [N, L, heads], before the sigmoid.
// Returns float32 [N, L, heads * 64]: each head's attention output (traditional
// rotary embedding with base 10000, scale 0.125, no mask) times its gate.
mlx::core::array gatedRotaryAttention(const mlx::core::array& projection, const mlx::core::array& gateLogits);

}  // namespace parlune::kernels
