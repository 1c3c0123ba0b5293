#pragma once

// Branch-free float32 exp, erf, tanh and sigmoid, accurate to a few ulp, written
// so that a loop calling them compiles to SIMD code: every path is computed
// and the result selected, and there are no library calls.

#include <bit>
#include <cmath>
#include <cstdint>

namespace parlune::kernels {

// e^x for x in [-87.34, 88], where 2^n stays a normal float.
inline float expInRange(float x) {
  // Round to nearest by adding and removing 1.5 · 2^23 (std::floor does not vectorise).
  float n = (x * 1.44269502f + 12582912.0f) - 12582912.0f;
  // ln 2 split in two so that the reduced argument keeps its low bits.
  float r = std::fma(n, -0.693147182f, x);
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

// e^x, saturating to 2^-126 below x = -87.34 and to e^88 above x = 88. NaN stays NaN.
inline float vecExp(float x) {
  // Written so that a NaN x fails both comparisons and passes through.
  float clamped = x < -87.33654f ? -87.33654f : x;
  clamped = clamped > 88.0f ? 88.0f : clamped;
  return expInRange(clamped);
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
  // A NaN fails both comparisons and passes through.
  float c = a > 4.0f ? 4.0f : a;
  c = c < 1.0f ? 1.0f : c;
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
  float erfc = expInRange(-square) * (1.0f - squareLow) * q;
  float large = std::copysign(1.0f - erfc, x);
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
  // tanh is 1 in float32 from |x| = 9.01 on; 10 leaves a margin. A NaN passes through.
  float c = a > 10.0f ? 10.0f : a;
  float large = std::copysign(1.0f - 2.0f / (expInRange(2.0f * c) + 1.0f), x);
  return a < 0.625f ? small : large;
}

inline float vecSigmoid(float x) {
  return 1.0f / (1.0f + vecExp(-x));
}

// a · b over 64 interleaved lanes: enough independent sums to keep the
// multiply-add units busy at any vector width. The order of the additions
// depends on the length alone.
inline float dot(const float* a, const float* b, std::int64_t length) {
  constexpr int lanes = 64;
  float sums[lanes] = {};
  std::int64_t i = 0;
  for (; i + lanes <= length; i += lanes) {
    for (int k = 0; k < lanes; ++k) sums[k] = std::fma(a[i + k], b[i + k], sums[k]);
  }
  for (int k = 0; i < length; ++i, ++k) sums[k] = std::fma(a[i], b[i], sums[k]);
  for (int half = lanes / 2; half > 0; half /= 2) {
    for (int k = 0; k < half; ++k) sums[k] += sums[k + half];
  }
  return sums[0];
}

}  // namespace parlune::kernels
