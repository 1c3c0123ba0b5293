#pragma once

// Vectors of floats at the target's own register width, through the GCC and
// Clang vector extension: 16 floats with AVX-512, 8 with AVX, 4 elsewhere
// (SSE, NEON). Nothing here is wider than a register, so a kernel's count of
// live vectors is its count of registers.
//
// The elementwise math below is written once for a float and for a Vec:
// every path is computed and the result selected, with no branches and no
// library calls, so a whole vector and the single values after the last
// whole one give the same results. Its `p * r + c` steps rely on the
// compiler's contraction into one fused multiply-add, which GCC (C++ modes)
// and Clang do by default where the target has FMA.

// Its inline functions take a different width in each kernel build under
// the same names, so only code compiled with a build's own target options
// may include it; the rest of the program would break the one-definition
// rule without a word from the linker.
#ifndef PARLUNE_KERNEL_BUILD
#error "parlune/kernels/vectors.h needs a kernel build's target options (PARLUNE_KERNEL_BUILD)"
#endif

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace parlune::kernels {

#if defined(__AVX512F__)
inline constexpr int vecWidth = 16;
#elif defined(__AVX__)
inline constexpr int vecWidth = 8;
#else
inline constexpr int vecWidth = 4;
#endif

// Vector registers of the target: what a kernel's register tile may hold.
#if defined(__AVX512F__) || defined(__aarch64__)
inline constexpr int vecRegisters = 32;
#else
inline constexpr int vecRegisters = 16;
#endif

// Vectors pass only between inlined functions of one build, so the ABI
// warning for vector arguments does not apply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
typedef float Vec __attribute__((vector_size(vecWidth * sizeof(float))));
typedef std::int32_t VecInt __attribute__((vector_size(vecWidth * sizeof(std::int32_t))));
#pragma GCC diagnostic pop

inline Vec load(const float* p) {
  Vec v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store(float* p, const Vec& v) { std::memcpy(p, &v, sizeof v); }

// x - 0 is x for every x, -0 included, so this compiles to a bare broadcast;
// 0 + x would not, as it turns -0 into +0.
inline Vec splat(float x) { return x - Vec{}; }

// e^r for |r| <= ln 2 / 2: the one polynomial behind every exponential of the
// kernels, for a float or a Vec. Relative error below 2 ulp over that range.
template <class T>
inline T expPolynomial(T r) {
  T p = T{} + 1.99060030e-4f;
  p = p * r + 1.39315215e-3f;
  p = p * r + 8.33328907e-3f;
  p = p * r + 4.16664964e-2f;
  p = p * r + 1.66666667e-1f;
  p = p * r + 0.5f;
  return (p * r) * r + r + 1.0f;
}

// 2^n for whole n in [-127, 127], from its bits; n = -127 gives +0.
inline float powerOfTwo(float n) {
  return std::bit_cast<float>((static_cast<std::int32_t>(n) + 127) << 23);
}

inline Vec powerOfTwo(const Vec& n) {
  return (Vec)((__builtin_convertvector(n, VecInt) + 127) << 23);
}

// Loads and stores of a lane of one float, for the values after the last
// whole vector of a row.
inline void store(float* p, float v) { *p = v; }

// A Vec or a float from p, as the lane type T asks.
template <class T>
inline T loadAs(const float* p) {
  if constexpr (std::is_same_v<T, Vec>) {
    return load(p);
  } else {
    return *p;
  }
}

// step(i, lane) for each whole vector of [0, n) with a Vec lane, then for
// each index left over with a float lane: the lane's type tells step what to
// load, so one generic lambda serves both.
template <class Step>
inline void forVectors(std::int64_t n, Step&& step) {
  std::int64_t i = 0;
  for (; i + vecWidth <= n; i += vecWidth) step(i, Vec{});
  for (; i < n; ++i) step(i, 0.0f);
}

inline float absolute(float x) { return std::fabs(x); }
inline Vec absolute(const Vec& x) { return (Vec)((VecInt)x & 0x7fffffff); }

// |magnitude| with the sign of `sign`.
inline float copySign(float magnitude, float sign) { return std::copysign(magnitude, sign); }
inline Vec copySign(const Vec& magnitude, const Vec& sign) {
  return (Vec)(((VecInt)magnitude & 0x7fffffff) |
               ((VecInt)sign & std::numeric_limits<std::int32_t>::min()));
}

// e^x for x in [-88, 88]: 2^n · e^r with n the whole number nearest x / ln 2.
// Below x = -87.68, 2^n leaves the normal floats and the result is 0. A NaN
// stays NaN (its n is taken as -127, so the integer conversion stays defined).
template <class T>
inline T expInRange(T x) {
  // Round to nearest by adding and removing 1.5 · 2^23.
  T n = (x * 1.44269502f + 12582912.0f) - 12582912.0f;
  // ln 2 split in two so that the reduced argument keeps its low bits.
  T r = x - n * 0.693147182f;
  r = r + n * 1.90465432e-9f;
  T exponent = n > -127.0f ? n : T{} - 127.0f;
  return expPolynomial(r) * powerOfTwo(exponent);
}

// e^x with MLX's CPU edges: +inf above 88, 0 below -87.68, NaN stays NaN.
// Error below 1 ulp in between, where the result is a normal float.
template <class T>
inline T vecExp(T x) {
  T inRange = x > 88.0f ? T{} + 88.0f : x;
  inRange = inRange < -88.0f ? T{} - 88.0f : inRange;
  return x > 88.0f ? T{} + std::numeric_limits<float>::infinity() : expInRange(inRange);
}

// Error function: x · P(x²) below 1, 1 − e^(−x²) · Q(1/|x|) above; ±1 from
// |x| = 3.92 on, NaN stays NaN. Error below 2.5 ulp.
template <class T>
inline T vecErf(T x) {
  T a = absolute(x);
  T s = x * x;
  T p = T{} + 7.88911953e-5f;
  p = p * s - 8.02084128e-4f;
  p = p * s + 5.18953534e-3f;
  p = p * s - 2.68544446e-2f;
  p = p * s + 1.12836002e-1f;
  p = p * s - 3.76126271e-1f;
  p = p * s + 1.12837917f;
  T small = x * p;

  // erf is 1 in float32 from |x| = 3.92 on, so the tail is fitted on [1, 4].
  // A NaN fails both comparisons and passes through.
  T c = a > 4.0f ? T{} + 4.0f : a;
  c = c < 1.0f ? T{} + 1.0f : c;
  T v = 1.0f / c - 0.625f;
  T q = T{} + 3.15826578e-2f;
  q = q * v - 6.81570771e-3f;
  q = q * v - 2.86774948e-2f;
  q = q * v + 4.45831566e-2f;
  q = q * v - 4.67584805e-2f;
  q = q * v + 2.32652071e-2f;
  q = q * v + 4.37597721e-2f;
  q = q * v - 1.72393695e-1f;
  q = q * v + 3.82283847e-1f;
  q = q * v + 3.05952990e-1f;
  T large = copySign(1.0f - expInRange(-(c * c)) * q, x);
  return a < 1.0f ? small : large;
}

// Hyperbolic tangent: x + x³ · P(x²) below 0.625, 1 − 2 / (e^(2|x|) + 1)
// above; ±1 from |x| = 9.01 on, NaN stays NaN. Error below 1.5 ulp.
template <class T>
inline T vecTanh(T x) {
  T a = absolute(x);
  T s = x * x;
  T p = T{} - 6.11486230e-3f;
  p = p * s + 2.10115442e-2f;
  p = p * s - 5.38544961e-2f;
  p = p * s + 1.33327991e-1f;
  p = p * s - 3.33333294e-1f;
  T small = (x * s) * p + x;
  // 10 leaves a margin past 9.01. A NaN passes through.
  T c = a > 10.0f ? T{} + 10.0f : a;
  T large = copySign(1.0f - 2.0f / (expInRange(2.0f * c) + 1.0f), x);
  return a < 0.625f ? small : large;
}

// 1 / (1 + e^−x) as MLX's CPU sigmoid forms it, from e^|x|: exactly 0 below
// x = -88 and 1 above 88, NaN stays NaN. Error below 2.5 ulp in between.
template <class T>
inline T vecSigmoid(T x) {
  T y = 1.0f / (1.0f + vecExp(absolute(x)));
  return x < 0.0f ? y : 1.0f - y;
}

// a · b over eight vector sums side by side: enough independent sums to keep
// the multiply-add units busy. The order of the additions depends on the
// length alone.
inline float dot(const float* a, const float* b, std::int64_t length) {
  constexpr int sumCount = 8;
  Vec sums[sumCount] = {};
  std::int64_t i = 0;
  for (; i + sumCount * vecWidth <= length; i += sumCount * vecWidth) {
    for (int k = 0; k < sumCount; ++k) {
      sums[k] += load(a + i + k * vecWidth) * load(b + i + k * vecWidth);
    }
  }
  for (int k = 0; i + vecWidth <= length; i += vecWidth, ++k) sums[k] += load(a + i) * load(b + i);
  // The last few values, padded with zeros to a whole vector.
  float lastA[vecWidth] = {}, lastB[vecWidth] = {};
  std::memcpy(lastA, a + i, (length - i) * sizeof(float));
  std::memcpy(lastB, b + i, (length - i) * sizeof(float));
  sums[sumCount - 1] += load(lastA) * load(lastB);
  for (int half = sumCount / 2; half > 0; half /= 2) {
    for (int k = 0; k < half; ++k) sums[k] += sums[k + half];
  }
  float total = 0.0f;
  for (int lane = 0; lane < vecWidth; ++lane) total += sums[0][lane];
  return total;
}

}  // namespace parlune::kernels
