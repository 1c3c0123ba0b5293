/*
 * stack() checks that its parts are float32, resolves a negative axis and inserts the part count
 * into the shape. It returns a lazy array whose Stack primitive allocates the output and queues
 * run on the stream. run reads each part through RowLayout and fills the output rows in parallel,
 * mapping every flat output row back to one row of one part. Each output row is therefore a plain
 * copy of width floats.
 */
#include "parlune/kernels/layout.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "parlune/kernels/primitive.h"
#include "parlune/kernels/rows.h"
#include "parlune/kernels/thread_pool.h"

namespace parlune::kernels {

namespace mx = mlx::core;

namespace {

// Output row (outer, part, inner) is row (outer, inner) of that part.
class Stack : public CpuPrimitive {
 public:
  Stack(mx::Stream stream, int axis) : CpuPrimitive(stream), axis_(axis) {}

  void eval_cpu(const std::vector<array>& inputs, std::vector<array>& outputs) override {
    allocate(outputs[0]);
    std::vector<array> operands;
    for (const auto& input : inputs) {
      operands.push_back(array::unsafe_weak_copy(input));
    }
    enqueue(stream(), [axis = axis_, operands = std::move(operands),
                       out = array::unsafe_weak_copy(outputs[0])] { run(axis, operands, out); });
  }

  const char* name() const override { return "Stack"; }

 private:
  static void run(int axis, const std::vector<array>& operands, array out) {
    std::vector<RowLayout> parts(operands.begin(), operands.end());
    const std::int64_t width = parts[0].width();
    std::int64_t inner = 1;  // rows of a part per step of the axes before `axis`
    // inner is the product of the part's sizes from axis up to, but not including, the last.
    for (int a = axis; a + 1 < static_cast<int>(operands[0].ndim()); ++a) {
      inner *= operands[0].shape(a);
    }
    const std::int64_t count = static_cast<std::int64_t>(parts.size());
    float* result = out.data<float>();
    parallelFor(parts[0].rows() * count, rowGrain(width), [&](std::size_t begin, std::size_t end) {
      std::vector<float> scratch(width);
      for (std::size_t r = begin; r < end; ++r) {
        // Example: two parts of shape [2, 3, W] stacked on axis 1 give inner 3 and count 2. Output
        // row 7 then has i 1, part 0 and outer 1, so it reads row 4 of part 0.
        const std::int64_t i = r % inner;
        const std::int64_t part = (r / inner) % count;
        const std::int64_t outer = r / (inner * count);
        const float* row = parts[part].row(outer * inner + i, scratch.data());
        std::copy(row, row + width, result + r * width);
      }
    });
  }

  int axis_;
};

}  // namespace

array stack(const std::vector<array>& parts, int axis) {
  requireFloat32("stack", parts);
  auto shape = parts.front().shape();
  // A negative axis counts from the end of the output shape, which has one more axis. For parts
  // with 3 axes, -2 becomes 2, and -1 becomes 3, which is rejected.
  if (axis < 0) axis += static_cast<int>(shape.size()) + 1;
  // The axis cannot be the last one, so the parts' last axis stays the row width that run copies
  // whole.
  if (axis < 0 || axis >= static_cast<int>(shape.size())) {
    throw std::invalid_argument("stack: the axis must come before the parts' last axis");
  }
  shape.insert(shape.begin() + axis, static_cast<int>(parts.size()));
  return array(std::move(shape), mx::float32, std::make_shared<Stack>(kernelStream(), axis),
               parts);
}

}  // namespace parlune::kernels
