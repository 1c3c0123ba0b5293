#pragma once

#include <vector>

#include <mlx/array.h>

namespace parlune::kernels {

using mlx::core::array;

// mlx::core::stack on an axis before the last, copied by all threads: the
// band features into one array, in the layout the first block reads.
// Parts share one shape and may be any views.
array stack(const std::vector<array>& parts, int axis);

}  // namespace parlune::kernels
