/*
 * Provides gelu(), which returns a lazy float32 array computed by the Gelu primitive. When the
 * array is evaluated, eval_cpu sets up the output and queues run on the stream. run splits x's
 * rows across the thread pool, and each worker writes the exact GELU of each row into the output.
 */
#include "parlune/kernels/wide_vectors.h"

#include "parlune/kernels/activations.h"

#include <cstdint>
#include <vector>

#include "parlune/kernels/activation_rows.h"
#include "parlune/kernels/primitive.h"
#include "parlune/kernels/rows.h"
#include "parlune/kernels/thread_pool.h"

namespace parlune::kernels {

namespace mx = mlx::core;

namespace {

// The result takes over x's buffer when it can.
class Gelu : public CpuPrimitive {
 public:
  using CpuPrimitive::CpuPrimitive;

  void eval_cpu(const std::vector<array>& inputs, std::vector<array>& outputs) override {
    reuseOrAllocate(inputs[0], outputs[0]);
    // The lambda runs later, on the stream, so it captures x and out by value rather than the
    // vectors eval_cpu was given.
    enqueue(stream(), [x = array::unsafe_weak_copy(inputs[0]),
                       out = array::unsafe_weak_copy(outputs[0])] { run(x, out); });
  }

  const char* name() const override { return "Gelu"; }

 private:
  static void run(const array& input, array out) {
    RowLayout x(input);
    const std::int64_t width = x.width();
    float* result = out.data<float>();
    parallelFor(x.rows(), rowGrain(width), [&](std::size_t begin, std::size_t end) {
      // There is one scratch row per worker range, reused for every row in it, because x.row takes
      // a buffer of width floats.
      std::vector<float> scratch(width);
      for (std::size_t r = begin; r < end; ++r) {
        // The result's rows are packed width apart, so row r starts at r * width whatever x's own
        // layout is.
        activateRow<Activation::gelu>(x.row(r, scratch.data()), nullptr, width,
                                      result + r * width);
      }
    });
  }
};

}  // namespace

array gelu(const array& x) {
  requireFloat32("gelu", {x});
  return array(x.shape(), mx::float32, std::make_shared<Gelu>(kernelStream()), {x});
}

}  // namespace parlune::kernels
