/*
 * Adds an optional bias to one row of floats and applies a linear layer's activation to it. The
 * activation is a template parameter, so each choice compiles to its own loop with no test per
 * value.
 */
#pragma once

#include <cstdint>

#include "parlune/kernels/activation.h"
#include "parlune/kernels/vectors.h"
#include "parlune/model/constants.h"

namespace parlune::kernels {

template <Activation activation, class T>
inline T activate(T v) {
  if constexpr (activation == Activation::gelu) {
    return (0.5f * v) * (1.0f + vecErf(v / geluDivisor));
  } else if constexpr (activation == Activation::tanh) {
    return vecTanh(v);
  } else {
    return v;
  }
}

// out = activation(x + bias) over one row; bias may be null. out may be x.
template <Activation activation>
void activateRow(const float* x, const float* bias, std::int64_t width, float* out) {
  // Testing for a bias once, outside the loop, lets the bias-free path read nothing but x.
  if (bias) {
    forVectors(width, [&](std::int64_t i, auto lane) {
      using T = decltype(lane);
      store(out + i, activate<activation>(loadAs<T>(x + i) + loadAs<T>(bias + i)));
    });
  } else {
    forVectors(width, [&](std::int64_t i, auto lane) {
      // The lane argument only carries a type; loadAs reads at that width, and the same type flows
      // through activate into store.
      store(out + i, activate<activation>(loadAs<decltype(lane)>(x + i)));
    });
  }
}

}  // namespace parlune::kernels
