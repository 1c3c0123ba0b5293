#include "parlune/kernels/wide_vectors.h"

#include "parlune/kernels/linear.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "parlune/kernels/blas.h"
#include "parlune/kernels/primitive.h"
#include "parlune/kernels/rows.h"
#include "parlune/kernels/thread_pool.h"

namespace parlune::kernels {

namespace mx = mlx::core;

namespace {

// Rows per block: large enough for the product to run near the BLAS's best
// rate, small enough that a block's output stays in cache for the activation
// and that short inputs still make a block for every core.
std::int64_t blockRows(std::int64_t rows) {
  constexpr std::int64_t smallest = 32, largest = 256, wanted = 32;
  std::int64_t size = (rows / wanted + 15) / 16 * 16;
  return std::clamp(size, smallest, largest);
}

// A matrix's rows as the BLAS wants them: evenly spaced, each contiguous.
struct Rows {
  const float* data;
  std::int64_t stride;
};

// In place when the array's rows are evenly spaced and contiguous; otherwise
// gathered into `copy`.
Rows rowsOf(const array& a, std::vector<float>& copy) {
  const std::int64_t width = a.shape(-1);
  if (a.flags().row_contiguous) return {a.data<float>(), width};
  RowLayout layout(a);
  copy.resize(layout.rows() * width);
  for (std::int64_t r = 0; r < layout.rows(); ++r) {
    const float* row = layout.row(r, copy.data() + r * width);
    std::copy(row, row + width, copy.data() + r * width);
  }
  return {copy.data(), width};
}

template <Activation activation>
void finishBlock(const float* bias, std::int64_t rows, std::int64_t width, float* out) {
  for (std::int64_t r = 0; r < rows; ++r) {
    activateRow<activation>(out + r * width, bias, width, out + r * width);
  }
}

// Inputs: [x, weight] or [x, weight, bias].
class Linear : public CpuPrimitive {
 public:
  Linear(mx::Stream stream, Activation activation)
      : CpuPrimitive(stream), activation_(activation) {}

  void eval_cpu(const std::vector<array>& inputs, std::vector<array>& outputs) override {
    allocate(outputs[0]);
    auto operands = weakCopies(inputs);
    enqueue(stream(), [activation = activation_, operands = std::move(operands),
                       out = array::unsafe_weak_copy(outputs[0])] {
      run(activation, operands, out);
    });
  }

  const char* name() const override { return "Linear"; }

 private:
  static void run(Activation activation, const std::vector<array>& operands, array out) {
    const array& x = operands[0];
    const std::int64_t inner = x.shape(-1);
    const std::int64_t outputs = operands[1].shape(0);
    std::vector<float> weightCopy, biasCopy, inputCopy;
    const Rows weight = rowsOf(operands[1], weightCopy);
    const float* bias = operands.size() > 2 ? rowsOf(operands[2], biasCopy).data : nullptr;
    // A view of x that is not evenly spaced rows is gathered once, whole.
    const Rows input = rowsOf(x, inputCopy);
    const std::int64_t rows = static_cast<std::int64_t>(out.size()) / std::max<std::int64_t>(outputs, 1);
    const std::int64_t block = blockRows(rows);
    const std::int64_t blocks = (rows + block - 1) / block;
    float* result = out.data<float>();
    SingleThreadedBlas singleThreaded;
    parallelFor(blocks, 1, [&](std::size_t begin, std::size_t end) {
      for (std::int64_t b = begin; b < static_cast<std::int64_t>(end); ++b) {
        const std::int64_t first = b * block, count = std::min(block, rows - first);
        float* c = result + first * outputs;
        multiplyTransposed(count, outputs, inner, input.data + first * input.stride, input.stride,
                           weight.data, weight.stride, c, outputs);
        switch (activation) {
          case Activation::none:
            if (bias) finishBlock<Activation::none>(bias, count, outputs, c);
            break;
          case Activation::gelu:
            finishBlock<Activation::gelu>(bias, count, outputs, c);
            break;
          case Activation::tanh:
            finishBlock<Activation::tanh>(bias, count, outputs, c);
            break;
        }
      }
    });
  }

  Activation activation_;
};

}  // namespace

array linear(const array& x, const array& weight, const std::optional<array>& bias,
             Activation activation) {
  std::vector<array> inputs{x, weight};
  if (bias) inputs.push_back(*bias);
  requireFloat32("linear", inputs);
  if (x.ndim() < 1 || weight.ndim() != 2 || weight.shape(1) != x.shape(-1) ||
      (bias && bias->size() != static_cast<size_t>(weight.shape(0)))) {
    throw std::invalid_argument(
        "linear: the weight must be [outputs, x's last size], with a bias per output");
  }
  auto shape = x.shape();
  shape.back() = weight.shape(0);
  return array(std::move(shape), mx::float32,
               std::make_shared<Linear>(kernelStream(), activation), std::move(inputs));
}

}  // namespace parlune::kernels
