#pragma once

// What every kernel of this folder shares as an MLX primitive: it runs on the
// CPU only, allocates its outputs when MLX evaluates it, and does its work as
// a task on the stream's worker thread, spread over the thread pool.

#include <utility>
#include <vector>

#include <mlx/array.h>
#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

namespace parlune::kernels {

using mlx::core::array;

class CpuPrimitive : public mlx::core::Primitive {
 public:
  using mlx::core::Primitive::Primitive;

  // The seam builds these primitives for the CPU device alone.
  void eval_gpu(const std::vector<array>& inputs, std::vector<array>& outputs) override;
};

// The stream kernels are recorded on: the default device's, the CPU's.
mlx::core::Stream kernelStream();

// Kernels read float32 only; anything else is a caller's error, reported here
// when the graph is built rather than misread later.
void requireFloat32(const char* kernel, const std::vector<array>& inputs);

// Gives `out` a buffer of its own, once the pass is within its memory budget.
void allocate(array& out);

// Lets `out` take over `in`'s buffer when nothing else reads it and it has the
// same shape, row-major; allocates otherwise.
void reuseOrAllocate(const array& in, array& out);

// Handles to the arrays' buffers for a task to capture. MLX keeps the buffers
// alive until the task has run, so the task need not hold the arrays' graphs.
std::vector<array> weakCopies(const std::vector<array>& arrays);

// Runs `task` on the stream's worker once the tasks recorded before it are done.
template <class Task>
void enqueue(const mlx::core::Stream& stream, Task&& task) {
  mlx::core::cpu::get_command_encoder(stream).dispatch(std::forward<Task>(task));
}

}  // namespace parlune::kernels
