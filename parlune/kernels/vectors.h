#pragma once

// Vectors of floats at the target's own register width, through the GCC and
// Clang vector extension: 16 floats with AVX-512, 8 with AVX, 4 elsewhere
// (SSE, NEON). Nothing here is wider than a register, so a kernel's count of
// live vectors is its count of registers.

#include <bit>
#include <cstdint>
#include <cstring>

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

}  // namespace parlune::kernels
