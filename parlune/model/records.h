#pragma once

// The network's tensors as plain records. Every array is the weight map's own
// handle (no copy); shapes are given with w = band width in bins, H = feed-
// forward hidden width, M = mask-head hidden width. Only Band::weight's shape
// is ever verified.

#include <stdexcept>
#include <string>
#include <vector>

#include <mlx/array.h>

namespace parlune {

using mlx::core::array;

struct Band {
  array gamma;   // band_split.to_features.{i}.0.gamma   [4w]
  array weight;  // band_split.to_features.{i}.1.weight  [384, 4w]
  array bias;    // band_split.to_features.{i}.1.bias    [384]
};

// Names below are relative to "{block}.layers.0.0." (attention) and
// "{block}.layers.0.1." (feed-forward), block = "layers.{i}.0" or "layers.{i}.1".
struct Attention {
  array gamma;      // norm.gamma          [384]
  array qkv;        // to_qkv.weight       [1536, 384]  rows: q|k|v x head x 64
  array gates;      // to_gates.weight     [8, 384]
  array gatesBias;  // to_gates.bias       [8]
  array out;        // to_out.0.weight     [384, 512]
};

struct FeedForward {
  array gamma;  // net.0.gamma   [384]
  array w1;     // net.1.weight  [H, 384]
  array b1;     // net.1.bias    [H]
  array w2;     // net.4.weight  [384, H]
  array b2;     // net.4.bias    [384]
};

struct Transformer {
  Attention attention;
  FeedForward feedForward;
};

struct LayerPair {
  Transformer time;  // layers.{i}.0: attends along frames within a band
  Transformer freq;  // layers.{i}.1: attends along bands within a frame
};

struct MaskBand {
  array w1;  // mask_estimators.{k}.to_freqs.{j}.0.0.weight  [M, 384]
  array b1;  // mask_estimators.{k}.to_freqs.{j}.0.0.bias    [M]
  array w2;  // mask_estimators.{k}.to_freqs.{j}.0.2.weight  [8w, M]
  array b2;  // mask_estimators.{k}.to_freqs.{j}.0.2.bias    [8w]
};

using MaskEstimator = std::vector<MaskBand>;  // one head per band

// The loaded network: its four parts, in the order the forward pass takes them.
struct Model {
  std::vector<Band> bands;                     // 62
  std::vector<LayerPair> layers;               // 8
  array finalNorm;                             // final_norm.gamma [384]
  std::vector<MaskEstimator> maskEstimators;   // checkpoint estimators 0, 1, 3
};

// The one error of loading, from the weights file or the loader: prints as
// its description alone.
class WeightError : public std::runtime_error {
 public:
  explicit WeightError(const std::string& description) : std::runtime_error(description) {}
  std::string description() const { return what(); }
};

}  // namespace parlune
