/*
 * Builds a full set of random checkpoint tensors. checkpointTensors lists each name with its shape
 * and Init kind in a fixed order: band tensors, two transformer blocks per layer pair, the final
 * norm, then mask tensors for each estimator and band. syntheticWeights splits one seed key into
 * one subkey per listed tensor and hands the n-th subkey to the n-th tensor. sample then draws
 * that tensor from the distribution its Init kind picks.
 */
#include "tools/checkpoint/synthetic_weights.h"

#include <cmath>
#include <string>
#include <vector>

#include <mlx/ops.h>
#include <mlx/random.h>

#include "parlune/model/bands.h"
#include "parlune/model/constants.h"
#include "parlune/model/weight_names.h"

namespace parlune {
namespace {

namespace mx = mlx::core;

// Real checkpoints hold four estimators, of which the loader reads three.
constexpr int checkpointEstimatorCount = 4;

// Init selects the distribution in sample: gains are N(1, 0.1), linear weights are scaled by
// fan-in, and biases are N(0, 0.02).
enum class Init { gain, linear, bias };

struct Form {
  mx::Shape shape;
  Init init;
};

struct Tensor {
  std::string name;
  Form form;
};

template <std::size_t N>
void append(std::vector<Tensor>& tensors, const std::array<std::string, N>& names,
            const std::array<Form, N>& forms) {
  for (std::size_t n = 0; n < N; ++n) {
    tensors.push_back({names[n], forms[n]});
  }
}

// The forms must stay in the same order as the names from transformerNames, because append pairs
// them by index. The first linear layer has 3 * headCount * headDim rows, one block of rows per
// projection.
std::array<Form, 10> transformerForms(int hidden) {
  const int qkvRows = 3 * headCount * headDim;
  const int headValues = headCount * headDim;
  return {{{{modelDim}, Init::gain},
           {{qkvRows, modelDim}, Init::linear},
           {{headCount, modelDim}, Init::linear},
           {{headCount}, Init::bias},
           {{modelDim, headValues}, Init::linear},
           {{modelDim}, Init::gain},
           {{hidden, modelDim}, Init::linear},
           {{hidden}, Init::bias},
           {{modelDim, hidden}, Init::linear},
           {{modelDim}, Init::bias}}};
}

// Band i gets a gain, a linear layer and a bias over 4 * widths[i] values. For example, width 10
// gives a gain of shape [40] and a linear weight of shape [modelDim, 40].
std::vector<Tensor> checkpointTensors(int hidden, int maskHidden) {
  const std::vector<int>& widths = bandWidths();
  const int bandCount = static_cast<int>(widths.size());
  std::vector<Tensor> tensors;
  for (int i = 0; i < bandCount; ++i) {
    const int values = 4 * widths[i];
    append<3>(tensors, bandNames(i),
              {{{{values}, Init::gain}, {{modelDim, values}, Init::linear},
                {{modelDim}, Init::bias}}});
  }
  const auto blockForms = transformerForms(hidden);
  for (int i = 0; i < layerPairCount; ++i) {
    append(tensors, transformerNames(blockPrefix(i, 0)), blockForms);
    append(tensors, transformerNames(blockPrefix(i, 1)), blockForms);
  }
  tensors.push_back({std::string(finalNormName), {{modelDim}, Init::gain}});
  // Mask heads end in 8 * width outputs per band. For example, width 10 gives a last linear layer
  // of shape [80, maskHidden].
  for (int k = 0; k < checkpointEstimatorCount; ++k) {
    for (int j = 0; j < bandCount; ++j) {
      const int maskValues = 8 * widths[j];
      append<4>(tensors, maskBandNames(k, j),
                {{{{maskHidden, modelDim}, Init::linear}, {{maskHidden}, Init::bias},
                  {{maskValues, maskHidden}, Init::linear}, {{maskValues}, Init::bias}}});
    }
  }
  return tensors;
}

mx::array sample(const Form& form, const mx::array& key) {
  if (form.init == Init::gain) {
    return mx::random::normal(form.shape, mx::float32, 1.0f, 0.1f, key);
  }
  if (form.init == Init::linear) {
    // Linear weights are laid out [out, in], so the fan-in is the last dimension. For example,
    // shape [hidden, modelDim] gets a standard deviation of 1 / sqrt(modelDim).
    const float fanIn = static_cast<float>(form.shape.back());
    return mx::random::normal(form.shape, mx::float32, 0.0f, 1.0f / std::sqrt(fanIn), key);
  }
  // Init::bias is the only kind that reaches this line.
  return mx::random::normal(form.shape, mx::float32, 0.0f, 0.02f, key);
}

}  // namespace

WeightMap syntheticWeights(int hidden, int maskHidden, std::uint64_t seed) {
  const std::vector<Tensor> tensors = checkpointTensors(hidden, maskHidden);
  // The keys array holds one row per tensor, and row n is taken along axis 0 for tensor n.
  const mx::array keys =
      mx::random::split(mx::random::key(seed), static_cast<int>(tensors.size()));
  WeightMap weights;
  weights.reserve(tensors.size());
  for (std::size_t n = 0; n < tensors.size(); ++n) {
    weights.emplace(tensors[n].name,
                    sample(tensors[n].form, mx::take(keys, static_cast<int>(n), 0)));
  }
  return weights;
}

}  // namespace parlune
