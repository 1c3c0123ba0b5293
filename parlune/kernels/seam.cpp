/*
 * A process-wide count of live ScopedPlainPath objects gates useCpuKernels, so any holder forces
 * the plain MLX path whatever the device.
 */
#include "parlune/kernels/seam.h"

#include <atomic>

#include <mlx/device.h>

namespace parlune::kernels {

namespace {

std::atomic<int> plainPathHolders{0};

}  // namespace

bool useCpuKernels() {
  return plainPathHolders.load() == 0 &&
         mlx::core::default_device().type == mlx::core::Device::cpu;
}

ScopedPlainPath::ScopedPlainPath() { ++plainPathHolders; }

ScopedPlainPath::~ScopedPlainPath() { --plainPathHolders; }

}  // namespace parlune::kernels
