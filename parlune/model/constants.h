#pragma once

// The network's fixed sizes and constants, read by the plain path and the CPU
// kernels alike.

namespace parlune {

inline constexpr int modelDim = 384;  // band features, every block's width
inline constexpr int headCount = 8;   // attention heads per block
inline constexpr int headDim = 64;    // values per head; 8 x 64 = 512

inline constexpr float ropeBase = 10000.0f;      // rotary embedding: angle i turns at base^(-i/32)
inline constexpr float attentionScale = 0.125f;  // 1 / sqrt(headDim), on the scores
inline constexpr float normFloor = 1e-12f;       // rmsNorm divides by max(norm, this)
inline constexpr float geluDivisor = 1.4142135f;  // GELU takes erf(x / this), sqrt(2) in float32

}  // namespace parlune
