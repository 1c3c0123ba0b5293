#pragma once

#include <cstdint>

#include "parlune/kernels/vector_math.h"
#include "parlune/model/constants.h"

namespace parlune::kernels {

enum class Activation { none, gelu, tanh };

// out = activation(x + bias) over one row; bias may be null. out may be x.
template <Activation activation>
void activateRow(const float* x, const float* bias, std::int64_t width, float* out) {
  for (std::int64_t i = 0; i < width; ++i) {
    float v = bias ? x[i] + bias[i] : x[i];
    if constexpr (activation == Activation::gelu) {
      out[i] = (0.5f * v) * (1.0f + vecErf(v / geluDivisor));
    } else if constexpr (activation == Activation::tanh) {
      out[i] = vecTanh(v);
    } else {
      out[i] = v;
    }
  }
}

}  // namespace parlune::kernels
