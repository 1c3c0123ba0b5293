#pragma once

#include <cstdint>

#include "parlune/model/loader.h"

namespace parlune {

// A complete checkpoint of random float32 tensors under their checkpoint
// names and shapes: everything the loader reads, plus estimator 2, which real
// checkpoints carry. `hidden` is the feed-forward width H, `maskHidden` the
// mask-head width M. Linear weights are N(0, 1) / sqrt(fan-in), gains near 1
// and biases small, so activations stay of order one. The arrays are left
// unevaluated; the same seed always gives the same values.
WeightMap syntheticWeights(int hidden, int maskHidden, std::uint64_t seed);

}  // namespace parlune
