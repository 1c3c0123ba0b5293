#pragma once

namespace parlune::kernels {

// True when the default device is the CPU: the network then records this
// folder's kernels; on any other device it records MLX's own operations.
// The one place that looks at the device.
bool useCpuKernels();

// While one of these lives, useCpuKernels() is false, so tests and the
// benchmark can run the plain MLX path in the same process.
class ScopedPlainPath {
 public:
  ScopedPlainPath();
  ~ScopedPlainPath();
  ScopedPlainPath(const ScopedPlainPath&) = delete;
  ScopedPlainPath& operator=(const ScopedPlainPath&) = delete;
};

}  // namespace parlune::kernels
