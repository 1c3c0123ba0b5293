/*
 * Turns an MLX array's shape and strides into a row view. Every axis but the last forms a
 * flattened row index, and the last holds the features. The free helpers check and expand
 * per-feature operands and size parallel chunks.
 */
#include "parlune/kernels/rows.h"

#include <algorithm>

namespace parlune::kernels {

RowLayout::RowLayout(const mlx::core::array& x) : data_(x.data<float>()) {
  if (x.ndim() == 0) {
    return;
  }
  width_ = x.shape(-1);
  // A last-axis stride of 0, as in a broadcast, or of more than 1 makes row() gather.
  step_ = x.strides().back();
  for (int axis = 0; axis + 1 < static_cast<int>(x.ndim()); ++axis) {
    leadingShape_.push_back(x.shape(axis));
    leadingStrides_.push_back(x.strides()[axis]);
    rows_ *= x.shape(axis);
  }
}

const float* RowLayout::row(std::int64_t index, float* scratch) const {
  std::int64_t offset = 0;
  for (int axis = static_cast<int>(leadingShape_.size()) - 1; axis >= 0; --axis) {
    // The index is split from the last leading axis back: leading shape [2, 3] with strides [30,
    // 10] maps index 4 to 1·10 + 1·30 = 40.
    offset += (index % leadingShape_[axis]) * leadingStrides_[axis];
    index /= leadingShape_[axis];
  }
  const float* start = data_ + offset;
  if (step_ == 1) {
    return start;
  }
  for (std::int64_t i = 0; i < width_; ++i) {
    scratch[i] = start[i * step_];
  }
  return scratch;
}

bool broadcastsAlongRows(const mlx::core::array& a, std::int64_t width, int axes) {
  const int ndim = static_cast<int>(a.ndim());
  if (ndim > axes) return false;
  for (int axis = 0; axis + 1 < ndim; ++axis) {
    if (a.shape(axis) != 1) return false;
  }
  return ndim == 0 || a.shape(-1) == 1 || a.shape(-1) == width;
}

std::vector<float> valuesPerFeature(const mlx::core::array& a, std::int64_t width) {
  RowLayout layout(a);
  std::vector<float> scratch(layout.width()), values(width);
  const float* row = layout.row(0, scratch.data());
  // Only row 0 is read, which broadcastsAlongRows makes the whole of a valid operand.
  for (std::int64_t i = 0; i < width; ++i) values[i] = row[layout.width() == 1 ? 0 : i];
  return values;
}

std::size_t rowGrain(std::int64_t width) {
  // Aims at about 16384 values per chunk: width 384 gives 42 rows, and any width over 16384 gives
  // 1.
  return static_cast<std::size_t>(std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(width, 1)));
}

}  // namespace parlune::kernels
