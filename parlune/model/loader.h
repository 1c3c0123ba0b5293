#pragma once

#include <string>
#include <unordered_map>

#include "parlune/model/records.h"

namespace parlune {

// Tensor names to arrays, as read from a safetensors file.
using WeightMap = std::unordered_map<std::string, array>;

// The array stored under exactly `name`; WeightError when absent or not float32.
array requireWeight(const std::string& name, const WeightMap& weights);

Band loadBand(int index, const WeightMap& weights);
Transformer loadTransformer(const std::string& blockPrefix, const WeightMap& weights);

// The whole network, or the first fault in lookup order as a WeightError.
Model loadModel(const WeightMap& weights);

}  // namespace parlune
