#pragma once

// What every kernel of this folder shares as an MLX primitive: it runs on the
// CPU only, gets its output buffers when MLX evaluates it, and does its work
// as a task on the stream's worker thread, spread over the thread pool. A
// kernel writes only that work, in run().

#include <vector>

#include <mlx/array.h>
#include <mlx/primitives.h>

namespace parlune::kernels {

using mlx::core::array;

class CpuPrimitive : public mlx::core::Primitive {
 public:
  using mlx::core::Primitive::Primitive;

  void eval_cpu(const std::vector<array>& inputs, std::vector<array>& outputs) final;
  void eval_gpu(const std::vector<array>& inputs, std::vector<array>& outputs) final;

 protected:
  // Gives every output a fresh buffer; a kernel that may write over one of
  // its inputs says so here.
  virtual void allocateOutputs(const std::vector<array>& inputs, std::vector<array>& outputs);

  // The kernel's work, once the tasks recorded before it are done. The arrays
  // carry their buffers but not their graphs.
  virtual void run(const std::vector<array>& inputs, std::vector<array>& outputs) const = 0;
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

}  // namespace parlune::kernels
