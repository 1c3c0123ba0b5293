/*
 * Builds the Model from a name-to-array map, taking each tensor under a name from weight_names and
 * requiring it to be float32. loadModel reads the bands, then layerPairCount pairs of time and
 * freq blocks, then the final norm, then one estimator per listed index over every band. The first
 * tensor in that order that is missing or of another dtype throws a WeightError. Band weight
 * shapes are checked against [modelDim, 4 × width] only after every lookup has succeeded.
 */
#include "parlune/model/loader.h"

#include <algorithm>

#include "parlune/model/bands.h"
#include "parlune/model/constants.h"
#include "parlune/model/weight_names.h"

namespace parlune {
namespace {

// "[8, 384]"; a shape with no axes is "[]".
std::string describeShape(const mlx::core::Shape& shape) {
  std::string text = "[";
  for (std::size_t axis = 0; axis < shape.size(); ++axis) {
    // A separator goes before every axis except the first, so {8, 384} gives "[8, 384]".
    text += (axis == 0 ? "" : ", ") + std::to_string(shape[axis]);
  }
  return text + "]";
}

MaskBand loadMaskBand(int estimator, int band, const WeightMap& weights) {
  const std::array<std::string, 4> names = maskBandNames(estimator, band);
  return MaskBand{requireWeight(names[0], weights), requireWeight(names[1], weights),
                  requireWeight(names[2], weights), requireWeight(names[3], weights)};
}

MaskEstimator loadMaskEstimator(int estimator, int bandCount, const WeightMap& weights) {
  MaskEstimator heads;
  heads.reserve(bandCount);
  for (int j = 0; j < bandCount; ++j) {
    heads.push_back(loadMaskBand(estimator, j, weights));
  }
  return heads;
}

// Runs only once every tensor has been found; the lowest bad band is reported.
void checkBandWeights(const std::vector<Band>& bands, const std::vector<int>& widths) {
  // Only as many bands are compared as both lists hold.
  const std::size_t count = std::min(bands.size(), widths.size());
  for (std::size_t i = 0; i < count; ++i) {
    const mlx::core::Shape& shape = bands[i].weight.shape();
    // A band of width 3 must have a weight of exactly {modelDim, 12}; the transposed shape also
    // fails.
    if (shape != mlx::core::Shape{modelDim, 4 * widths[i]}) {
      throw WeightError("Unexpected band weight shape " + describeShape(shape));
    }
  }
}

}  // namespace

array requireWeight(const std::string& name, const WeightMap& weights) {
  const auto entry = weights.find(name);
  if (entry == weights.end()) {
    throw WeightError("Missing weight " + name);
  }
  // A tensor of any other dtype is refused rather than converted.
  if (entry->second.dtype() != mlx::core::float32) {
    throw WeightError("Weight " + name + " is not float32");
  }
  return entry->second;
}

Band loadBand(int index, const WeightMap& weights) {
  const std::array<std::string, 3> names = bandNames(index);
  return Band{requireWeight(names[0], weights), requireWeight(names[1], weights),
              requireWeight(names[2], weights)};
}

Transformer loadTransformer(const std::string& blockPrefix, const WeightMap& weights) {
  const std::array<std::string, 10> names = transformerNames(blockPrefix);
  // take(n) reads the nth name: slots 0–4 are the attention tensors and 5–9 the feed-forward ones,
  // in transformerNames' order.
  const auto take = [&](int n) { return requireWeight(names[n], weights); };
  // A braced list runs its lookups left to right, so the table's order holds.
  return Transformer{Attention{take(0), take(1), take(2), take(3), take(4)},
                     FeedForward{take(5), take(6), take(7), take(8), take(9)}};
}

Model loadModel(const WeightMap& weights) {
  const std::vector<int>& widths = bandWidths();
  const int bandCount = static_cast<int>(widths.size());

  std::vector<Band> bands;
  bands.reserve(bandCount);
  for (int i = 0; i < bandCount; ++i) {
    bands.push_back(loadBand(i, weights));
  }

  std::vector<LayerPair> layers;
  layers.reserve(layerPairCount);
  for (int i = 0; i < layerPairCount; ++i) {
    Transformer time = loadTransformer(blockPrefix(i, 0), weights);
    Transformer freq = loadTransformer(blockPrefix(i, 1), weights);
    layers.push_back(LayerPair{std::move(time), std::move(freq)});
  }

  array finalNorm = requireWeight(std::string(finalNormName), weights);

  std::vector<MaskEstimator> maskEstimators;
  maskEstimators.reserve(maskEstimatorIndices.size());
  for (const int k : maskEstimatorIndices) {
    maskEstimators.push_back(loadMaskEstimator(k, bandCount, weights));
  }

  // Because this runs after every lookup, a missing tensor is reported ahead of any shape fault.
  checkBandWeights(bands, widths);
  return Model{std::move(bands), std::move(layers), std::move(finalNorm),
               std::move(maskEstimators)};
}

}  // namespace parlune
