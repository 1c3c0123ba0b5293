/*
 * Makes sure an evaluated array's memory is in row-major order, then exposes that memory as raw
 * bytes for writing out.
 */
#include "parlune/protocol/array_bytes.h"

#include <mlx/ops.h>
#include <mlx/transforms.h>

namespace parlune {

mlx::core::array rowMajor(const mlx::core::array& a) {
  if (a.flags().row_contiguous) {
    return a;
  }
  mlx::core::array copy = mlx::core::contiguous(a);
  // Evaluated here so that the copy's memory exists before bytesOf reads it.
  mlx::core::eval(copy);
  return copy;
}

std::span<const std::byte> bytesOf(const mlx::core::array& a) {
  return {a.data<std::byte>(), a.nbytes()};
}

}  // namespace parlune
