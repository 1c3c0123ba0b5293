#pragma once

#include <vector>

#include <mlx/array.h>
#include <mlx/primitives.h>
#include <mlx/utils.h>

namespace parlune::kernels {

// The attention half of a transformer block between its two projections, fused
// for the CPU: rotary embedding of queries and keys, softmax attention of every
// position over all positions of its sequence, and the per-head sigmoid gate.
// Inputs: the fused projection [N, L, 3 * heads * 64], the gate logits
// [N, L, heads] and the rotation factors [2, L, 64]; output the
// gated heads side by side, [N, L, heads * 64].
class GatedRotaryAttention : public mlx::core::UnaryPrimitive {
 public:
  explicit GatedRotaryAttention(mlx::core::Stream stream) : UnaryPrimitive(stream) {}

  void eval_cpu(const std::vector<mlx::core::array>& inputs, mlx::core::array& out) override;
  void eval_gpu(const std::vector<mlx::core::array>& inputs, mlx::core::array& out) override;

  const char* name() const override { return "GatedRotaryAttention"; }
  bool is_equivalent(const mlx::core::Primitive&) const override { return true; }
  std::vector<mlx::core::Shape> output_shapes(const std::vector<mlx::core::array>& inputs) override;
};

// projection: float32 [N, L, 3 * heads * 64], queries then keys then values,
// head by head; gateLogits: float32 [N, L, heads], before the sigmoid.
// Returns float32 [N, L, heads * 64]: each head's attention output (traditional
// rotary embedding with base 10000, scale 0.125, no mask) times its gate.
// CPU only: the primitive has no GPU implementation.
mlx::core::array gatedRotaryAttention(const mlx::core::array& projection,
                                      const mlx::core::array& gateLogits,
                                      mlx::core::StreamOrDevice s = {});

}  // namespace parlune::kernels
