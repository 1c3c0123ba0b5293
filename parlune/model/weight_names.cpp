/*
 * Forms checkpoint tensor names by joining a stem, indices and fixed suffixes, and returns each
 * block's names in the order the loader reads them. requiredWeightNames concatenates the blocks in
 * load order: each band, each layer pair's time and freq blocks, the final norm, and then every
 * band's head for each listed estimator.
 */
#include "parlune/model/weight_names.h"

#include "parlune/model/bands.h"

namespace parlune {
namespace {

// Writes prefix + each suffix from `out` on; returns the position after them.
template <typename Out, std::size_t N>
Out appendNames(Out out, const std::string& prefix,
                const std::array<std::string_view, N>& suffixes) {
  // Each suffix becomes a std::string before the join, because std::string has no + for
  // string_view.
  for (const std::string_view suffix : suffixes) {
    *out++ = prefix + std::string(suffix);
  }
  // The returned position lets a caller fill a second run of names straight after the first.
  return out;
}

template <std::size_t N>
void appendAll(std::vector<std::string>& names, const std::array<std::string, N>& block) {
  names.insert(names.end(), block.begin(), block.end());
}

}  // namespace

std::string blockPrefix(int pair, int half) {
  // blockPrefix(2, 0) gives "layers.2.0", with no trailing dot.
  return "layers." + std::to_string(pair) + "." + std::to_string(half);
}

std::array<std::string, 3> bandNames(int band) {
  const std::string prefix = std::string(bandPrefixStem) + std::to_string(band) + ".";
  std::array<std::string, 3> names;
  appendNames(names.begin(), prefix, bandSuffixes);
  return names;
}

std::array<std::string, 10> transformerNames(const std::string& blockPrefix) {
  std::array<std::string, 10> names;
  // The attention names fill slots 0–4, and `out` then points at slot 5, where the feed-forward
  // names go. "layers.3.1" gives "layers.3.1.layers.0.0.norm.gamma" first.
  auto out = appendNames(names.begin(), blockPrefix + std::string(attentionInfix),
                         attentionSuffixes);
  appendNames(out, blockPrefix + std::string(feedForwardInfix), feedForwardSuffixes);
  return names;
}

std::array<std::string, 4> maskBandNames(int estimator, int band) {
  // Estimator 3, band 7 gives "mask_estimators.3.to_freqs.7.0.", to which "0.weight" and the other
  // suffixes are appended.
  const std::string prefix = std::string(maskEstimatorStem) + std::to_string(estimator) +
                             ".to_freqs." + std::to_string(band) + ".0.";
  std::array<std::string, 4> names;
  appendNames(names.begin(), prefix, maskBandSuffixes);
  return names;
}

std::vector<std::string> requiredWeightNames() {
  const int bandCount = static_cast<int>(bandWidths().size());
  std::vector<std::string> names;
  for (int i = 0; i < bandCount; ++i) {
    appendAll(names, bandNames(i));
  }
  for (int i = 0; i < layerPairCount; ++i) {
    appendAll(names, transformerNames(blockPrefix(i, 0)));
    appendAll(names, transformerNames(blockPrefix(i, 1)));
  }
  names.emplace_back(finalNormName);
  for (const int k : maskEstimatorIndices) {
    for (int j = 0; j < bandCount; ++j) {
      appendAll(names, maskBandNames(k, j));
    }
  }
  return names;
}

}  // namespace parlune
