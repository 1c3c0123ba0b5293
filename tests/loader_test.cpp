/*
 * Tests the checkpoint loader against a synthetic weight map. requiredWeightNames lists the 1091
 * names a complete load reads, in the order it reads them. loadModel builds a Model whose arrays
 * are the map's own entries, checked by id and never evaluated, and the block readers loadBand,
 * loadTransformer and requireWeight do the same lookups for one block. Failure tests mutate a copy
 * of the map and compare the WeightError description, which names only the first fault the load
 * meets: a missing name, a dtype other than float32, or a misshapen band weight.
 */
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mlx/ops.h>

#include "parlune/model/loader.h"
#include "parlune/model/weight_names.h"
#include "tools/checkpoint/synthetic_weights.h"

namespace parlune {
namespace {

namespace mx = mlx::core;

// Small hidden widths keep the map cheap; no test evaluates an array.
const WeightMap& checkpoint() {
  // Built on the first call and then shared; every test that changes weights copies it first, so
  // this map is never mutated.
  static const WeightMap weights = syntheticWeights(16, 16, 7);
  return weights;
}

// Only what a complete load reads: no estimator 2.
WeightMap requiredOnly() {
  // Copies only the entries for required names, so anything else the checkpoint holds, such as
  // estimator 2, is left out; at() throws if the checkpoint lacks a required name.
  WeightMap weights;
  for (const std::string& name : requiredWeightNames()) {
    weights.emplace(name, checkpoint().at(name));
  }
  return weights;
}

// The description a read fails with, or "" when it succeeds.
template <typename Read>
std::string readFailure(Read read) {
  // Only WeightError is caught, so any other exception escapes and fails the test instead of
  // passing as an empty description.
  try {
    read();
  } catch (const WeightError& error) {
    return error.description();
  }
  return "";
}

std::string loadFailure(const WeightMap& weights) {
  return readFailure([&] { loadModel(weights); });
}

// Every array of the model in the order a load reads them.
std::vector<array> modelArrays(const Model& model) {
  // The order must match requiredWeightNames so the id lists compare position by position: 62
  // bands × 3 = 186 arrays (0–185), 8 pairs × 2 transformers × 10 = 160 (186–345), the final norm
  // at 346, then 3 estimators × 62 × 4 = 744 (347–1090), 1091 in all.
  std::vector<array> arrays;
  for (const Band& b : model.bands) {
    arrays.insert(arrays.end(), {b.gamma, b.weight, b.bias});
  }
  for (const LayerPair& pair : model.layers) {
    // Time before freq, matching names layers.N.0 then layers.N.1; the model's layers[3].freq is
    // checked against layers.3.1 below.
    for (const Transformer* t : {&pair.time, &pair.freq}) {
      const Attention& a = t->attention;
      const FeedForward& f = t->feedForward;
      arrays.insert(arrays.end(), {a.gamma, a.qkv, a.gates, a.gatesBias, a.out, f.gamma, f.w1,
                                   f.b1, f.w2, f.b2});
    }
  }
  arrays.push_back(model.finalNorm);
  // The model holds three estimators while the names use indexes 0, 1 and 3, so maskEstimators[2]
  // is read from mask_estimators.3.
  for (const MaskEstimator& estimator : model.maskEstimators) {
    for (const MaskBand& m : estimator) {
      arrays.insert(arrays.end(), {m.w1, m.b1, m.w2, m.b2});
    }
  }
  return arrays;
}

// Equal ids mean the same array object, which lets the tests compare identity without evaluating
// any array.
std::vector<std::uintptr_t> ids(const std::vector<array>& arrays) {
  std::vector<std::uintptr_t> result;
  for (const array& a : arrays) {
    result.push_back(a.id());
  }
  return result;
}

// Ids in table order; at() throws if a required name is absent.
std::vector<std::uintptr_t> idsOfRequired(const WeightMap& weights) {
  std::vector<std::uintptr_t> result;
  for (const std::string& name : requiredWeightNames()) {
    result.push_back(weights.at(name).id());
  }
  return result;
}

TEST(WeightNames, ListsEachRequiredNameOnceInLookupOrder) {
  const std::vector<std::string> names = requiredWeightNames();
  // 1091 is the sum worked out above modelArrays; the set size equals the count only if no name
  // repeats.
  ASSERT_EQ(names.size(), 1091u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 1091u);

  // Each band takes three places (band 7 weight at 7·3+1 = 22) and each transformer ten, five for
  // attention then five for feed-forward. So layers.3.1 ends at 186+7·10+9 = 265, and each
  // estimator takes 248, putting estimator 1 at 347+248 = 595 and estimator 3 at 843.
  const std::vector<std::pair<int, std::string>> landmarks = {
      {0, "band_split.to_features.0.0.gamma"},
      {1, "band_split.to_features.0.1.weight"},
      {2, "band_split.to_features.0.1.bias"},
      {22, "band_split.to_features.7.1.weight"},
      {185, "band_split.to_features.61.1.bias"},
      {186, "layers.0.0.layers.0.0.norm.gamma"},
      {187, "layers.0.0.layers.0.0.to_qkv.weight"},
      {188, "layers.0.0.layers.0.0.to_gates.weight"},
      {189, "layers.0.0.layers.0.0.to_gates.bias"},
      {190, "layers.0.0.layers.0.0.to_out.0.weight"},
      {191, "layers.0.0.layers.0.1.net.0.gamma"},
      {192, "layers.0.0.layers.0.1.net.1.weight"},
      {193, "layers.0.0.layers.0.1.net.1.bias"},
      {194, "layers.0.0.layers.0.1.net.4.weight"},
      {195, "layers.0.0.layers.0.1.net.4.bias"},
      {196, "layers.0.1.layers.0.0.norm.gamma"},
      {265, "layers.3.1.layers.0.1.net.4.bias"},
      {345, "layers.7.1.layers.0.1.net.4.bias"},
      {346, "final_norm.gamma"},
      {347, "mask_estimators.0.to_freqs.0.0.0.weight"},
      {348, "mask_estimators.0.to_freqs.0.0.0.bias"},
      {349, "mask_estimators.0.to_freqs.0.0.2.weight"},
      {350, "mask_estimators.0.to_freqs.0.0.2.bias"},
      {595, "mask_estimators.1.to_freqs.0.0.0.weight"},
      {843, "mask_estimators.3.to_freqs.0.0.0.weight"},
      {1090, "mask_estimators.3.to_freqs.61.0.2.bias"},
  };
  for (const auto& [position, name] : landmarks) {
    EXPECT_EQ(names[position], name) << "position " << position;
  }
}

TEST(LoadModel, CompleteMapGivesFourPartsHoldingTheMapsOwnArrays) {
  const Model model = loadModel(checkpoint());
  ASSERT_EQ(model.bands.size(), 62u);
  ASSERT_EQ(model.layers.size(), 8u);
  ASSERT_EQ(model.maskEstimators.size(), 3u);
  for (const MaskEstimator& estimator : model.maskEstimators) {
    ASSERT_EQ(estimator.size(), 62u);
  }

  const std::vector<array> arrays = modelArrays(model);
  EXPECT_EQ(ids(arrays), idsOfRequired(checkpoint()));
  EXPECT_EQ(model.maskEstimators[2][0].w1.id(),
            checkpoint().at("mask_estimators.3.to_freqs.0.0.0.weight").id());
  EXPECT_EQ(model.layers[3].freq.feedForward.b2.id(),
            checkpoint().at("layers.3.1.layers.0.1.net.4.bias").id());
  for (const array& a : arrays) {
    // An unscheduled status shows the loader only referenced the arrays and scheduled no
    // computation.
    ASSERT_EQ(a.status(), array::Status::unscheduled) << "loading evaluated an array";
  }
}

TEST(LoadModel, IgnoresTensorsItNeverReads) {
  WeightMap ninthPair = checkpoint();
  for (const std::string& name : requiredWeightNames()) {
    if (name.starts_with("layers.0.")) {
      // substr(9) drops the nine characters of "layers.0.", so "layers.0.0.layers…" becomes
      // "layers.8.0.layers…", a full extra pair the loader must ignore.
      ninthPair.emplace("layers.8." + name.substr(9), checkpoint().at(name));
    }
  }
  // Makes sure the "with estimator 2" case really differs from requiredOnly.
  ASSERT_TRUE(checkpoint().contains("mask_estimators.2.to_freqs.0.0.0.weight"));

  const std::vector<std::pair<std::string, WeightMap>> maps = {
      {"without estimator 2", requiredOnly()},
      {"with estimator 2", checkpoint()},
      {"with a ninth layer pair", ninthPair},
  };
  for (const auto& [label, weights] : maps) {
    SCOPED_TRACE(label);
    // All three maps must yield exactly the checkpoint's required arrays, so extra entries are
    // neither read nor reordered.
    EXPECT_EQ(ids(modelArrays(loadModel(weights))), idsOfRequired(checkpoint()));
  }
}

TEST(LoadModel, NeedsEveryRequiredName) {
  WeightMap weights = requiredOnly();
  for (const std::string& name : requiredWeightNames()) {
    // The array is copied out before erase so it can be put back for the next name; 1091 loads run
    // in all.
    const array held = weights.at(name);
    weights.erase(name);
    ASSERT_EQ(loadFailure(weights), "Missing weight " + name);
    weights.emplace(name, held);
  }
}

TEST(LoadModel, LooksNamesUpInTableOrder) {
  // With names 0 .. n-1 present, name n must be the one reported missing.
  WeightMap weights;
  // Each pass loads with one more name than before; after the last insert the load succeeds.
  for (const std::string& name : requiredWeightNames()) {
    ASSERT_EQ(loadFailure(weights), "Missing weight " + name);
    weights.emplace(name, checkpoint().at(name));
  }
  EXPECT_EQ(loadFailure(weights), "");
}

using Mutation = std::function<void(WeightMap&)>;

Mutation erase(const std::string& name) {
  return [name](WeightMap& w) { w.erase(name); };
}

Mutation rename(const std::string& from, const std::string& to) {
  return [from, to](WeightMap& w) {
    // Emplace before erase, since the reference from at(from) dies with the erased entry; emplace
    // leaves an existing entry under `to` unchanged.
    w.emplace(to, w.at(from));
    w.erase(from);
  };
}

Mutation replace(const std::string& name, std::function<array(const array&)> change) {
  // The name already exists, so insert_or_assign overwrites it with the changed array.
  return [name, change](WeightMap& w) { w.insert_or_assign(name, change(w.at(name))); };
}

Mutation retype(const std::string& name, mx::Dtype dtype) {
  return replace(name, [dtype](const array& a) { return mx::astype(a, dtype); });
}

Mutation eraseLayerPairsFrom(int first) {
  return [first](WeightMap& w) {
    std::erase_if(w, [first](const auto& entry) {
      for (int pair = first; pair < layerPairCount; ++pair) {
        // The trailing dot keeps "layers.1." from also matching "layers.10." and above.
        if (entry.first.starts_with("layers." + std::to_string(pair) + ".")) {
          return true;
        }
      }
      return false;
    });
  };
}

array transposed(const array& a) { return mx::transpose(a); }

std::string bandWeight(int band) {
  return "band_split.to_features." + std::to_string(band) + ".1.weight";
}

struct Fault {
  std::string label;
  std::vector<Mutation> mutations;
  std::string description;
};

TEST(LoadModel, ReportsOnlyTheFirstFault) {
  const std::string bandZero = bandWeight(0);
  const std::string estimatorTensor = "mask_estimators.1.to_freqs.30.0.2.weight";
  // Together these fix the check order. Dtype is checked as each name is read, so band 2's float16
  // gamma beats band 3's missing weight. Band weight shapes are checked only after every lookup,
  // so a missing estimator tensor beats a transposed band 0. Shapes go in band order, so band 5 is
  // reported before band 40 whatever order the mutations ran in. Band 0's weight is [384, 8];
  // swapping 60 and 61 puts band 61's [384, 516] where band 60 is checked.
  const std::vector<Fault> faults = {
      {"empty map",
       {[](WeightMap& w) { w.clear(); }},
       "Missing weight band_split.to_features.0.0.gamma"},
      {"feed-forward gain missing, attention present",
       {erase("layers.3.1.layers.0.1.net.0.gamma")},
       "Missing weight layers.3.1.layers.0.1.net.0.gamma"},
      {"float16",
       {retype("layers.0.0.layers.0.0.to_qkv.weight", mx::float16)},
       "Weight layers.0.0.layers.0.0.to_qkv.weight is not float32"},
      {"bfloat16",
       {retype(estimatorTensor, mx::bfloat16)},
       "Weight " + estimatorTensor + " is not float32"},
      {"float64", {retype("final_norm.gamma", mx::float64)}, "Weight final_norm.gamma is not float32"},
      {"name differs in case",
       {rename("final_norm.gamma", "Final_norm.gamma")},
       "Missing weight final_norm.gamma"},
      {"name with a leading part",
       {rename("layers.2.0.layers.0.0.to_gates.bias", "model.layers.2.0.layers.0.0.to_gates.bias")},
       "Missing weight layers.2.0.layers.0.0.to_gates.bias"},
      {"name with a trailing part",
       {rename("band_split.to_features.7.1.bias", "band_split.to_features.7.1.bias.0")},
       "Missing weight band_split.to_features.7.1.bias"},
      {"only six layer pairs",
       {eraseLayerPairsFrom(6)},
       "Missing weight layers.6.0.layers.0.0.norm.gamma"},
      {"wrong type before a missing tensor",
       {erase(bandWeight(3)), retype("band_split.to_features.2.0.gamma", mx::float16)},
       "Weight band_split.to_features.2.0.gamma is not float32"},
      {"final norm and an estimator tensor missing",
       {erase(estimatorTensor), erase("final_norm.gamma")},
       "Missing weight final_norm.gamma"},
      {"estimator tensor missing, band weight misshapen",
       {replace(bandZero, transposed), erase(estimatorTensor)},
       "Missing weight " + estimatorTensor},
      {"band 0 transposed", {replace(bandZero, transposed)}, "Unexpected band weight shape [8, 384]"},
      {"extra leading axis",
       {replace(bandZero, [](const array& a) { return mx::expand_dims(a, 0); })},
       "Unexpected band weight shape [1, 384, 8]"},
      {"one axis",
       {replace(bandZero, [](const array&) { return mx::zeros({384}); })},
       "Unexpected band weight shape [384]"},
      {"no axes",
       {replace(bandZero, [](const array&) { return array(0.0f); })},
       "Unexpected band weight shape []"},
      {"bands 5 and 40 misshapen",
       {replace(bandWeight(40), transposed),
        replace(bandWeight(5), [](const array&) { return mx::zeros({384, 16}); })},
       "Unexpected band weight shape [384, 16]"},
      {"bands 60 and 61 swapped",
       {[](WeightMap& w) { std::swap(w.at(bandWeight(60)), w.at(bandWeight(61))); }},
       "Unexpected band weight shape [384, 516]"},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.label);
    // Each case starts from a fresh copy, so one case's mutations never reach the next.
    WeightMap weights = checkpoint();
    for (const Mutation& mutate : fault.mutations) {
      mutate(weights);
    }
    EXPECT_EQ(loadFailure(weights), fault.description);
  }
}

TEST(LoadModel, ChecksNoShapeButTheBandWeights) {
  WeightMap weights = checkpoint();
  const array scalar(1.0f);
  weights.insert_or_assign("final_norm.gamma", scalar);
  // A five-entry gain, a scalar final norm and two transposed matrices all load, because only band
  // weights have their shapes checked.
  replace("band_split.to_features.3.0.gamma", [](const array&) { return mx::zeros({5}); })(weights);
  replace("layers.1.0.layers.0.0.to_qkv.weight", transposed)(weights);
  replace("mask_estimators.0.to_freqs.9.0.2.weight", transposed)(weights);
  // The loaded final norm is the very scalar put into the map.
  EXPECT_EQ(loadModel(weights).finalNorm.id(), scalar.id());
}

TEST(BlockReaders, ReportTheFirstMissingTensor) {
  const WeightMap empty;
  // Each reader reports the first name of its own block; loadTransformer takes the prefix without
  // the trailing ".layers…" part.
  EXPECT_EQ(readFailure([&] { loadBand(0, empty); }),
            "Missing weight band_split.to_features.0.0.gamma");
  EXPECT_EQ(readFailure([&] { loadTransformer("layers.0.0", empty); }),
            "Missing weight layers.0.0.layers.0.0.norm.gamma");
  EXPECT_EQ(readFailure([&] { requireWeight("final_norm.gamma", empty); }),
            "Missing weight final_norm.gamma");
}

TEST(BlockReaders, ReadingTwiceSharesTheSameArrays) {
  const auto bandIds = [](const Band& b) { return ids({b.gamma, b.weight, b.bias}); };
  const Band first = loadBand(61, checkpoint());
  // Copying a Band copies the handles, so the copy reports the same ids as the map.
  const Band copy = first;
  const std::vector<std::uintptr_t> named = {
      checkpoint().at("band_split.to_features.61.0.gamma").id(),
      checkpoint().at("band_split.to_features.61.1.weight").id(),
      checkpoint().at("band_split.to_features.61.1.bias").id()};
  EXPECT_EQ(bandIds(first), named);
  // A second load of band 61 gives the same ids again, not new arrays.
  EXPECT_EQ(bandIds(loadBand(61, checkpoint())), named);
  EXPECT_EQ(bandIds(copy), named);
}

}  // namespace
}  // namespace parlune
