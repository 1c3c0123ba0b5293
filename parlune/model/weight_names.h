#pragma once

// The checkpoint's tensor names: every name the loader reads is formed here,
// from a prefix, indices and a fixed suffix, in the order it is looked up.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace parlune {

inline constexpr std::string_view bandPrefixStem = "band_split.to_features.";
inline constexpr std::array<std::string_view, 3> bandSuffixes = {"0.gamma", "1.weight",
                                                                 "1.bias"};

// Appended to a block prefix such as "layers.3.1", which has no trailing dot.
inline constexpr std::string_view attentionInfix = ".layers.0.0.";
inline constexpr std::array<std::string_view, 5> attentionSuffixes = {
    "norm.gamma", "to_qkv.weight", "to_gates.weight", "to_gates.bias", "to_out.0.weight"};
inline constexpr std::string_view feedForwardInfix = ".layers.0.1.";
inline constexpr std::array<std::string_view, 5> feedForwardSuffixes = {
    "net.0.gamma", "net.1.weight", "net.1.bias", "net.4.weight", "net.4.bias"};

inline constexpr int layerPairCount = 8;

inline constexpr std::string_view finalNormName = "final_norm.gamma";

inline constexpr std::string_view maskEstimatorStem = "mask_estimators.";
inline constexpr std::array<std::string_view, 4> maskBandSuffixes = {"0.weight", "0.bias",
                                                                     "2.weight", "2.bias"};
// Checkpoint estimators read, in output-source order; estimator 2 is never read.
inline constexpr std::array<int, 3> maskEstimatorIndices = {0, 1, 3};

// "layers.{pair}.0" (time) or "layers.{pair}.1" (freq).
std::string blockPrefix(int pair, int half);

// Names of one block's tensors, in lookup order.
std::array<std::string, 3> bandNames(int band);
std::array<std::string, 10> transformerNames(const std::string& blockPrefix);
std::array<std::string, 4> maskBandNames(int estimator, int band);

// All 1,091 names a complete load reads, in lookup order.
std::vector<std::string> requiredWeightNames();

}  // namespace parlune
