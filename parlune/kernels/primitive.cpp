#include "parlune/kernels/primitive.h"

#include <memory>
#include <stdexcept>
#include <string>

#include <mlx/allocator.h>
#include <mlx/backend/cpu/encoder.h>

#include "parlune/kernels/huge_pages.h"
#include "parlune/kernels/memory_budget.h"

namespace parlune::kernels {

namespace mx = mlx::core;

namespace {

// Handles to the arrays' buffers for a task to capture. MLX keeps the buffers
// alive until the task has run, so the task need not hold the arrays' graphs.
std::vector<array> weakCopies(const std::vector<array>& arrays) {
  std::vector<array> copies;
  copies.reserve(arrays.size());
  for (const auto& a : arrays) {
    copies.push_back(array::unsafe_weak_copy(a));
  }
  return copies;
}

}  // namespace

void CpuPrimitive::eval_cpu(const std::vector<array>& inputs, std::vector<array>& outputs) {
  allocateOutputs(inputs, outputs);
  // The task holds the primitive itself: the graph that owns it may be gone
  // by the time the stream's worker reaches the task.
  auto self = std::static_pointer_cast<const CpuPrimitive>(outputs[0].primitive_ptr());
  mx::cpu::get_command_encoder(stream()).dispatch(
      [self = std::move(self), operands = weakCopies(inputs), results = weakCopies(outputs)]() mutable {
        self->run(operands, results);
      });
}

void CpuPrimitive::eval_gpu(const std::vector<array>&, std::vector<array>&) {
  throw std::runtime_error(std::string(name()) + ": runs on the CPU only");
}

void CpuPrimitive::allocateOutputs(const std::vector<array>&, std::vector<array>& outputs) {
  for (auto& out : outputs) allocate(out);
}

void requireFloat32(const char* kernel, const std::vector<array>& inputs) {
  for (const auto& input : inputs) {
    if (input.dtype() != mx::float32) {
      throw std::invalid_argument(std::string(kernel) + ": takes float32 arrays only");
    }
  }
}

mx::Stream kernelStream() {
  return mx::default_stream(mx::default_device());
}

void allocate(array& out) {
  waitForMemory(kernelStream());
  out.set_data(mx::allocator::malloc(out.nbytes()));
  preferHugePages(out.data<float>(), out.nbytes());
}

void reuseOrAllocate(const array& in, array& out) {
  if (in.is_donatable() && in.flags().row_contiguous && in.dtype() == out.dtype() &&
      in.shape() == out.shape()) {
    out.copy_shared_buffer(in);
  } else {
    allocate(out);
  }
}

}  // namespace parlune::kernels
