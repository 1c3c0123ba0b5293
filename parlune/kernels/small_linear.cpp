/*
 * Builds an MLX array whose CPU primitive computes x · weightᵀ + bias one row of x at a time.
 * smallLinear checks for float32 inputs and valid shapes, then derives the result shape from x
 * with its last size replaced by the weight's row count. When evaluated, run copies the weight and
 * bias into contiguous buffers once. It then splits x's rows across the thread pool, giving each
 * range its own scratch row for views that are not contiguous.
 */
#include "parlune/kernels/small_linear.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "parlune/kernels/primitive.h"
#include "parlune/kernels/rows.h"
#include "parlune/kernels/thread_pool.h"
#include "parlune/kernels/vectors.h"

namespace parlune::kernels {

namespace mx = mlx::core;

namespace {

// Inputs: [x, weight] or [x, weight, bias].
class SmallLinear : public CpuPrimitive {
 public:
  using CpuPrimitive::CpuPrimitive;

  const char* name() const override { return "SmallLinear"; }

 private:
  void run(const std::vector<array>& operands, std::vector<array>& results) const override {
    RowLayout x(operands[0]);
    const std::int64_t inner = x.width();
    const std::int64_t outputs = operands[1].shape(0);
    // The weight and bias are small: read them once into plain rows.
    std::vector<float> weight(outputs * inner), bias(outputs, 0.0f);
    RowLayout weightRows(operands[1]);
    for (std::int64_t o = 0; o < outputs; ++o) {
      const float* row = weightRows.row(o, weight.data() + o * inner);
      std::copy(row, row + inner, weight.data() + o * inner);
    }
    // Without a bias operand, the zeros set above leave each sum unchanged; smallLinear has
    // already checked that a given bias holds one value or one per output.
    if (operands.size() > 2) bias = valuesPerFeature(operands[2], outputs);
    float* result = results[0].data<float>();
    // Scratch is allocated inside each chunk, so ranges running at once never share it. Results
    // are written row-major at r · outputs + o.
    parallelFor(x.rows(), rowGrain(inner), [&](std::size_t begin, std::size_t end) {
      std::vector<float> scratch(inner);
      for (std::size_t r = begin; r < end; ++r) {
        const float* xr = x.row(r, scratch.data());
        for (std::int64_t o = 0; o < outputs; ++o) {
          result[r * outputs + o] = dot(xr, weight.data() + o * inner, inner) + bias[o];
        }
      }
    });
  }
};

}  // namespace

array smallLinear(const array& x, const array& weight, const std::optional<array>& bias) {
  std::vector<array> inputs{x, weight};
  if (bias) inputs.push_back(*bias);
  requireFloat32("smallLinear", inputs);
  if (weight.ndim() != 2 || weight.shape(1) != x.shape(-1)) {
    throw std::invalid_argument("smallLinear: the weight must be [outputs, x's last size]");
  }
  if (bias && !broadcastsAlongRows(*bias, weight.shape(0), x.ndim())) {
    throw std::invalid_argument(
        "smallLinear: the bias needs one value, or one per output, on its last axis");
  }
  auto shape = x.shape();
  // For example, x of [1, 1101, 384] with an 8-row weight gives [1, 1101, 8].
  shape.back() = weight.shape(0);
  return array(std::move(shape), mx::float32, std::make_shared<SmallLinear>(kernelStream()),
               std::move(inputs));
}

}  // namespace parlune::kernels
