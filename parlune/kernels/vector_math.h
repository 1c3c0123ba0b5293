#pragma once

// Branch-free float32 exp, erf, tanh and sigmoid, accurate to a few ulp, written
// so that a loop calling them compiles to SIMD code: every path is computed
// and the result selected, and there are no library calls.

#include <bit>
#include <cmath>
#include <cstdint>

namespace parlune::kernels {

// e^x, saturating to 2^-126 below x = -87.34 and to e^88 above x = 88. NaN stays NaN.
inline float vecExp(float x) {
  float clamped = x > -87.33654f ? x : -87.33654f;
  clamped = clamped < 88.0f ? clamped : 88.0f;
  clamped = x != x ? x : clamped;
  // Round to nearest by adding and removing 1.5 · 2^23 (std::floor does not vectorise).
  float n = (clamped * 1.44269502f + 12582912.0f) - 12582912.0f;
  // ln 2 split in two so that the reduced argument keeps its low bits.
  float r = std::fma(n, -0.693147182f, clamped);
  r = std::fma(n, 1.90465432e-9f, r);
  float p = 1.99060030e-4f;
  p = std::fma(p, r, 1.39315215e-3f);
  p = std::fma(p, r, 8.33328907e-3f);
  p = std::fma(p, r, 4.16664964e-2f);
  p = std::fma(p, r, 1.66666667e-1f);
  p = std::fma(p, r, 0.5f);
  float e = std::fma(p * r, r, r) + 1.0f;
  // A NaN n would make the integer conversion undefined; its e is NaN anyway.
  float exponent = n > -126.0f ? n : -126.0f;
  auto scale = std::bit_cast<float>((static_cast<std::int32_t>(exponent) + 127) << 23);
  return e * scale;
}

// Error function: x · P(x²) below 1, 1 − e^(−x²) · Q(1/|x|) above.
inline float vecErf(float x) {
  float a = std::fabs(x);
  float s = x * x;
  float p = 7.88911953e-5f;
  p = std::fma(p, s, -8.02084128e-4f);
  p = std::fma(p, s, 5.18953534e-3f);
  p = std::fma(p, s, -2.68544446e-2f);
  p = std::fma(p, s, 1.12836002e-1f);
  p = std::fma(p, s, -3.76126271e-1f);
  p = std::fma(p, s, 1.12837917f);
  float small = x * p;

  // erf is 1 in float32 from |x| = 3.92 on, so the tail is fitted on [1, 4].
  float c = a < 4.0f ? a : 4.0f;
  c = c > 1.0f ? c : 1.0f;
  float v = 1.0f / c - 0.625f;
  float q = 3.15826578e-2f;
  q = std::fma(q, v, -6.81570771e-3f);
  q = std::fma(q, v, -2.86774948e-2f);
  q = std::fma(q, v, 4.45831566e-2f);
  q = std::fma(q, v, -4.67584805e-2f);
  q = std::fma(q, v, 2.32652071e-2f);
  q = std::fma(q, v, 4.37597721e-2f);
  q = std::fma(q, v, -1.72393695e-1f);
  q = std::fma(q, v, 3.82283847e-1f);
  q = std::fma(q, v, 3.05952990e-1f);
  // e^(−c²) from the exactly split square, so its rounding does not grow with c.
  float square = c * c;
  float squareLow = std::fma(c, c, -square);
  float erfc = vecExp(-square) * (1.0f - squareLow) * q;
  float large = std::copysign(1.0f - erfc, x);
  large = x != x ? x : large;
  return a < 1.0f ? small : large;
}

// Hyperbolic tangent: x + x³ · P(x²) below 0.625, 1 − 2 / (e^(2|x|) + 1) above.
inline float vecTanh(float x) {
  float a = std::fabs(x);
  float s = x * x;
  float p = -6.11486230e-3f;
  p = std::fma(p, s, 2.10115442e-2f);
  p = std::fma(p, s, -5.38544961e-2f);
  p = std::fma(p, s, 1.33327991e-1f);
  p = std::fma(p, s, -3.33333294e-1f);
  float small = std::fma(x * s, p, x);
  // tanh is 1 in float32 from |x| = 9.01 on; 10 leaves a margin.
  float c = a < 10.0f ? a : 10.0f;
  float large = std::copysign(1.0f - 2.0f / (vecExp(2.0f * c) + 1.0f), x);
  large = x != x ? x : large;
  return a < 0.625f ? small : large;
}

inline float vecSigmoid(float x) {
  return 1.0f / (1.0f + vecExp(-x));
}

}  // namespace parlune::kernels
