#pragma once

#include <mlx/array.h>

namespace parlune::kernels {

using mlx::core::array;

// (0.5 · x) · (1 + erf(x / 1.4142135)), the exact GELU. The network's own
// GELU follows a linear layer and runs inside kernels::linear; this one serves
// gelu() on any other array.
array gelu(const array& x);

}  // namespace parlune::kernels
