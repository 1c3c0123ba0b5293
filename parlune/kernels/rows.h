#pragma once

// Kernels see every array as rows along its last axis. The rows of a view
// (a slice, a transpose, a broadcast) lie wherever its strides put them, so a
// kernel that walks rows through RowLayout reads any view in place, and a
// transpose before a kernel costs nothing.

#include <cstdint>
#include <vector>

#include <mlx/array.h>

namespace parlune::kernels {

class RowLayout {
 public:
  explicit RowLayout(const mlx::core::array& x);

  std::int64_t rows() const { return rows_; }
  std::int64_t width() const { return width_; }

  // The row's values, contiguous: in place when its last axis has stride 1,
  // otherwise gathered into `scratch` (width() floats).
  const float* row(std::int64_t index, float* scratch) const;

 private:
  const float* data_;
  mlx::core::Shape leadingShape_;
  mlx::core::Strides leadingStrides_;
  std::int64_t rows_ = 1;
  std::int64_t width_ = 1;
  std::int64_t step_ = 1;  // stride along the last axis
};

// Whether a bias or gain `a` broadcasts along rows of `width` features of an
// input of `axes` axes without changing that input's shape: one value, or one
// per feature, on its last axis, and size 1 on every other.
bool broadcastsAlongRows(const mlx::core::array& a, std::int64_t width, int axes);

// Such a bias or gain as `width` contiguous values, a single value repeated.
std::vector<float> valuesPerFeature(const mlx::core::array& a, std::int64_t width);

// Rows per parallel chunk so that a chunk holds enough values to be worth a thread.
std::size_t rowGrain(std::int64_t width);

}  // namespace parlune::kernels
