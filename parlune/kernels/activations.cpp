#include "parlune/kernels/wide_vectors.h"

#include "parlune/kernels/activations.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "parlune/kernels/primitive.h"
#include "parlune/kernels/rows.h"
#include "parlune/kernels/thread_pool.h"
#include "parlune/kernels/vector_math.h"

namespace parlune::kernels {

namespace mx = mlx::core;

namespace {

enum class Function { gelu, tanh };

template <Function function>
void applyRow(const float* x, const float* bias, std::int64_t width, float* out) {
  for (std::int64_t i = 0; i < width; ++i) {
    float v = bias ? x[i] + bias[i] : x[i];
    if constexpr (function == Function::gelu) {
      out[i] = (0.5f * v) * (1.0f + vecErf(v / 1.4142135f));
    } else {
      out[i] = vecTanh(v);
    }
  }
}

// Inputs: [x] or [x, bias]. The result takes over x's buffer when it can.
class Activation : public CpuPrimitive {
 public:
  Activation(mx::Stream stream, Function function)
      : CpuPrimitive(stream), function_(function) {}

  void eval_cpu(const std::vector<array>& inputs, std::vector<array>& outputs) override {
    reuseOrAllocate(inputs[0], outputs[0]);
    auto operands = weakCopies(inputs);
    enqueue(stream(), [function = function_, operands = std::move(operands),
                       out = array::unsafe_weak_copy(outputs[0])] {
      function == Function::gelu ? run<Function::gelu>(operands, out)
                                 : run<Function::tanh>(operands, out);
    });
  }

  const char* name() const override {
    return function_ == Function::gelu ? "Gelu" : "Tanh";
  }

 private:
  template <Function function>
  static void run(const std::vector<array>& operands, array out) {
    RowLayout x(operands[0]);
    const std::int64_t width = x.width();
    std::vector<float> biasScratch(width);
    const float* bias = nullptr;
    if (operands.size() > 1) {
      bias = RowLayout(operands[1]).row(0, biasScratch.data());
    }
    float* result = out.data<float>();
    parallelFor(x.rows(), rowGrain(width), [&](std::size_t begin, std::size_t end) {
      std::vector<float> scratch(width);
      for (std::size_t r = begin; r < end; ++r) {
        applyRow<function>(x.row(r, scratch.data()), bias, width, result + r * width);
      }
    });
  }

  Function function_;
};

array record(Function function, std::vector<array> inputs) {
  requireFloat32(function == Function::gelu ? "gelu" : "tanh", inputs);
  if (inputs.size() > 1 && inputs[1].size() != static_cast<size_t>(inputs[0].shape(-1))) {
    throw std::invalid_argument("activation: the bias needs a value per feature");
  }
  auto shape = inputs[0].shape();
  return array(std::move(shape), mx::float32,
               std::make_shared<Activation>(kernelStream(), function), std::move(inputs));
}

}  // namespace

array gelu(const array& x) { return record(Function::gelu, {x}); }

array addBiasGelu(const array& x, const array& bias) {
  return record(Function::gelu, {x, bias});
}

array addBiasTanh(const array& x, const array& bias) {
  return record(Function::tanh, {x, bias});
}

}  // namespace parlune::kernels
