#pragma once

#include <cstdint>
#include <optional>

#include <mlx/array.h>

#include "parlune/kernels/activation.h"

namespace parlune::kernels {

using mlx::core::array;

// Rows of the largest block linear() cuts an input into.
inline constexpr std::int64_t largestBlockRows = 512;

// The BLAS packs a row-major [K, N] weight about twice as fast as an [N, K]
// one, the layout it is stored in, and packs it anew for every block. From
// this many rows on (32 of the largest blocks), as in every transformer
// layer's [68262, 384] input, linear() and feedForward() transpose the weight
// once per call; for fewer, such as a mask head's 1101 frames, the copy would
// cost more than it saves.
inline constexpr std::int64_t rowsToTransposeWeights = 32 * largestBlockRows;

// activation(x · weightᵀ + bias): a linear layer with its bias and activation
// applied to each block of rows while the block is still in cache. x is
// [..., K] (any view), weight [N, K], bias N values; the result is [..., N],
// row-major. Blocks of rows run side by side on the thread pool, each a
// single-threaded BLAS product; their size follows from x's shape alone. A
// weight of only a few rows without an activation goes to smallLinear instead.
array linear(const array& x, const array& weight, const std::optional<array>& bias = std::nullopt,
             Activation activation = Activation::none);

// gelu(x · w1ᵀ + b1) · w2ᵀ, the feed-forward half's two layers before the
// second bias, with each block's hidden rows kept in its thread's cache
// rather than written out whole.
array feedForward(const array& x, const array& w1, const array& b1, const array& w2);

}  // namespace parlune::kernels
