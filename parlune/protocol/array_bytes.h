#pragma once

#include <cstddef>
#include <span>

#include <mlx/array.h>

namespace parlune {

// The evaluated array's elements in row-major order, held by an array that
// owns them: `a` itself when its memory already is in that order, else an
// evaluated contiguous copy.
mlx::core::array rowMajor(const mlx::core::array& a);

// The memory of an evaluated, row-contiguous array.
std::span<const std::byte> bytesOf(const mlx::core::array& a);

}  // namespace parlune
