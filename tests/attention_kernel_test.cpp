/*
 * Checks gatedRotaryAttention, which maps a [N, L, 1536] projection (queries, keys and values of 8
 * heads of 64) and [N, L, 8] gate logits to [N, L, 512]. Most cases compare it with
 * plainGatedRotaryAttention, the same steps built from MLX's rope, scaled_dot_product_attention
 * and sigmoid. Small inputs are also checked against a float64 loop written out by hand. Other
 * cases build inputs whose answer is known in closed form, or write huge, infinite or NaN features
 * into chosen positions through editedInputs. The remaining tests cover strided views,
 * repeatability, independence of batch entries and shape rejection.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "parlune/kernels/attention.h"

namespace {

namespace mx = mlx::core;
using mx::array;
using parlune::kernels::gatedRotaryAttention;

constexpr int heads = 8;
constexpr int headDim = 64;
// Each group spans 512 features; the projection's last axis holds three groups side by side:
// queries, keys, then values.
constexpr int groupWidth = heads * headDim;
// Bound on relativeError: the largest absolute difference divided by the largest absolute expected
// value.
constexpr float tolerance = 1e-4f;

// The same steps composed from MLX's own operations.
array plainGatedRotaryAttention(const array& projection, const array& gateLogits) {
  const int n = projection.shape(0);
  const int length = projection.shape(1);
  // [N, L, 1536] becomes [N, L, 3, 8, 64] and then [3, N, 8, L, 64]. Index 0 of the first axis is
  // then queries, 1 keys and 2 values, each laid out as [batch, heads, length, dims].
  const array t = mx::transpose(mx::reshape(projection, {n, length, 3, heads, headDim}), {2, 0, 3, 1, 4});
  const auto group = [&](int index) { return mx::take(t, mx::array(index), 0); };
  // Traditional rope rotates adjacent feature pairs over all 64 dims with base 10000, scale 1 and
  // offset 0. This is the rotation Float64Attention::head writes out.
  const auto rope = [](const array& x) { return mx::fast::rope(x, headDim, true, 10000.0f, 1.0f, 0); };
  // The scale 0.125 is 1/sqrt(64). The empty mask string lets every query attend to every key, as
  // in the float64 loop over all m.
  const array o = mx::fast::scaled_dot_product_attention(rope(group(0)), rope(group(1)), group(2), 0.125f, "");
  // The [N, L, 8] gates become [N, 8, L, 1], so each head's gate scales all 64 features of that
  // head's output row.
  const array g = mx::expand_dims(mx::transpose(mx::sigmoid(gateLogits), {0, 2, 1}), -1);
  // Back to [N, L, 8, 64], then flattened so that head h fills features h*64 to h*64+63.
  return mx::reshape(mx::transpose(mx::multiply(o, g), {0, 2, 1, 3}), {n, length, groupWidth});
}

struct Inputs {
  array projection;
  array gateLogits;
};

// Queries and keys are multiplied by queryKeyScale, values are not.
Inputs randomInputs(int n, int length, std::uint64_t seed, float queryKeyScale = 1.0f) {
  // Two keys split from one seed, so each seed gives the same projection and gate logits on every
  // run.
  const auto [projectionKey, gateKey] = mx::random::split(mx::random::key(seed));
  // A multiplier per column over the 1536 features: the first 1024 (queries and keys) are scaled
  // by queryKeyScale and the 512 values are left as they are. Scores grow with its square, so 1e3
  // makes every score 1e6 times larger.
  const array columnScale =
      mx::concatenate({mx::full({2 * groupWidth}, queryKeyScale), mx::ones({groupWidth})});
  // The gate logits have standard deviation 2, so many gates sit far from 0.5 and errors in the
  // gating show.
  return {mx::multiply(mx::random::normal({n, length, 3 * groupWidth}, 0.0f, 1.0f, projectionKey), columnScale),
          mx::random::normal({n, length, heads}, 0.0f, 2.0f, gateKey)};
}

float relativeError(const array& actual, const array& expected) {
  // One scale for the whole array, taken from the largest expected magnitude, so small expected
  // elements are held to the same absolute bound as large ones.
  return mx::max(mx::abs(mx::subtract(actual, expected))).item<float>() / mx::max(mx::abs(expected)).item<float>();
}

bool allFinite(const array& x) { return mx::all(mx::isfinite(x)).item<bool>(); }

// Compares element values without equal_nan, so any NaN makes the result false.
bool bitIdentical(const array& a, const array& b) { return mx::array_equal(a, b).item<bool>(); }

// Values of every head, each scaled by its gate: [N, L, 8, 64].
array gatedValues(const array& values, const array& gateLogits) {
  // With a single key, or with the same values at every key, attention returns the values
  // themselves, so this is the kernel's expected output.
  const int n = values.shape(0);
  const int length = values.shape(1);
  return mx::multiply(mx::reshape(values, {n, length, heads, headDim}),
                      mx::expand_dims(mx::sigmoid(gateLogits), -1));
}

array valueColumns(const array& projection) {
  // The last 512 features of the projection: the values of all 8 heads.
  return mx::slice(projection, {0, 0, 2 * groupWidth},
                   {projection.shape(0), projection.shape(1), 3 * groupWidth});
}

struct Shape {
  int n;
  int length;
};

class AgainstPlainComposition : public testing::TestWithParam<Shape> {};

TEST_P(AgainstPlainComposition, MatchesWithinTolerance) {
  const auto [n, length] = GetParam();
  // The seed depends on the length, so each instantiation draws different numbers.
  const Inputs in = randomInputs(n, length, 7 + length);
  const array result = gatedRotaryAttention(in.projection, in.gateLogits);
  // Output keeps the batch and length and collapses the heads to 512 features.
  EXPECT_EQ(result.shape(), (mx::Shape{n, length, groupWidth}));
  EXPECT_LT(relativeError(result, plainGatedRotaryAttention(in.projection, in.gateLogits)), tolerance);
}

// 1: a single key; 37, 200: lengths off every tile size, 200 spanning several
// key and query blocks; 62 and 1101: the two block kinds of a request.
INSTANTIATE_TEST_SUITE_P(Lengths, AgainstPlainComposition,
                         testing::Values(Shape{3, 1}, Shape{2, 37}, Shape{2, 62}, Shape{2, 200}, Shape{2, 1101}),
                         [](const testing::TestParamInfo<Shape>& info) {
                           // Produces test names such as N2L37.
                           return "N" + std::to_string(info.param.n) + "L" + std::to_string(info.param.length);
                         });

// The same steps in float64, written out directly, for small inputs.
struct Float64Attention {
  // These point straight into evaluated float memory, so the arrays must stay alive and
  // row-contiguous while the struct is used.
  const float* projection;  // [n, length, 3 * 512]
  const float* gateLogits;  // [n, length, 8]
  int length;

  // Head h of group s (0 queries, 1 keys, 2 values) at position l of sequence
  // i; queries and keys rotated.
  std::vector<double> head(int s, int i, int l, int h) const {
    // The offset skips (i*length + l) rows of 1536 floats, then s groups of 512, then h heads of
    // 64. For example, i=1, l=2, s=1, h=3 with length 70 gives 72*1536 + 512 + 192 = 111296.
    const float* x = projection + (std::size_t(i) * length + l) * 3 * groupWidth + s * groupWidth + h * headDim;
    std::vector<double> result(x, x + headDim);
    // Values are not rotated.
    if (s == 2) return result;
    for (int pair = 0; pair < headDim / 2; ++pair) {
      // Pair p turns by l * 10000^(-p/32). Pair 0 turns one radian per position; pair 31 (features
      // 62 and 63) turns only about 1.3e-4 radians per position.
      const double angle = l * std::pow(10000.0, -pair / 32.0);
      const double a = x[2 * pair];
      const double b = x[2 * pair + 1];
      // A plane rotation of the pair (a, b) by angle.
      result[2 * pair] = a * std::cos(angle) - b * std::sin(angle);
      result[2 * pair + 1] = a * std::sin(angle) + b * std::cos(angle);
    }
    return result;
  }

  std::vector<double> weights(int i, int l, int h) const {
    const std::vector<double> query = head(0, i, l, h);
    std::vector<double> result(length);
    for (int m = 0; m < length; ++m) {
      const std::vector<double> key = head(1, i, m, h);
      // Each score is 0.125 times the dot product of the rotated query and key.
      for (int d = 0; d < headDim; ++d) result[m] += 0.125 * query[d] * key[d];
    }
    // Subtracting the row maximum keeps every exponent at or below 0, so exp cannot overflow. The
    // largest term is exactly 1, so the sum is at least 1.
    const double maximum = *std::max_element(result.begin(), result.end());
    double sum = 0.0;
    // Each weight is replaced by its exponential and added to the sum in the same pass.
    for (double& w : result) sum += (w = std::exp(w - maximum));
    for (double& w : result) w /= sum;
    return result;
  }

  // Output features of head h at position l of sequence i.
  std::vector<double> output(int i, int l, int h) const {
    // The gate logit for sequence i, position l, head h sits at (i*length + l)*8 + h; its sigmoid
    // is taken in double.
    const double gate = 1.0 / (1.0 + std::exp(-double(gateLogits[(std::size_t(i) * length + l) * heads + h])));
    const std::vector<double> w = weights(i, l, h);
    std::vector<double> result(headDim);
    for (int m = 0; m < length; ++m) {
      const std::vector<double> value = head(2, i, m, h);
      // Applying the gate to every term gives the same result as gating the weighted sum.
      for (int d = 0; d < headDim; ++d) result[d] += gate * w[m] * value[d];
    }
    return result;
  }
};

TEST(GatedRotaryAttention, MatchesFloat64Computation) {
  const int n = 2;
  const int length = 70;
  const Inputs in = randomInputs(n, length, 3);
  const array result = gatedRotaryAttention(in.projection, in.gateLogits);
  // Everything is evaluated before data<float>() is read; the inputs are included because the
  // reference reads their memory directly.
  mx::eval(result, in.projection, in.gateLogits);
  const Float64Attention reference{in.projection.data<float>(), in.gateLogits.data<float>(), length};
  double largestDifference = 0.0;
  double largestValue = 0.0;
  for (int i = 0; i < n; ++i) {
    for (int l = 0; l < length; ++l) {
      for (int h = 0; h < heads; ++h) {
        const std::vector<double> expected = reference.output(i, l, h);
        // Head h of the output fills features h*64 onward within each 512-feature row, matching
        // the layout of the plain composition.
        const float* actual = result.data<float>() + (std::size_t(i) * length + l) * groupWidth + h * headDim;
        for (int d = 0; d < headDim; ++d) {
          largestDifference = std::max(largestDifference, std::abs(actual[d] - expected[d]));
          largestValue = std::max(largestValue, std::abs(expected[d]));
        }
      }
    }
  }
  // The bound here is ten times tighter than tolerance, against a reference computed in double
  // throughout.
  EXPECT_LT(largestDifference / largestValue, 1e-5);
}

TEST(GatedRotaryAttention, SinglePositionGivesGatedValues) {
  // Four sequences of length 1, so each softmax has a single weight of exactly 1.
  const Inputs in = randomInputs(4, 1, 11);
  const array expected = mx::reshape(gatedValues(valueColumns(in.projection), in.gateLogits), {4, 1, groupWidth});
  // The only arithmetic left is the gate multiplication, hence the tight bound of 1e-6.
  EXPECT_LT(relativeError(gatedRotaryAttention(in.projection, in.gateLogits), expected), 1e-6f);
}

TEST(GatedRotaryAttention, EqualScoresAverageTheValues) {
  const int n = 2;
  const int length = 100;
  const Inputs in = randomInputs(n, length, 13);
  // Queries are replaced by zeros while keys and values are kept. Rotating zero gives zero, so
  // every score is 0 and each of the 100 weights is exactly 1/100.
  const array zeroQueries = mx::concatenate(
      {mx::zeros({n, length, groupWidth}), mx::slice(in.projection, {0, 0, groupWidth}, {n, length, 3 * groupWidth})},
      2);
  // The mean over the length axis keeps that axis, so it broadcasts back to every position.
  const array meanValues = mx::mean(valueColumns(in.projection), 1, true);
  const array expected = mx::reshape(gatedValues(mx::broadcast_to(meanValues, {n, length, groupWidth}), in.gateLogits),
                                     {n, length, groupWidth});
  EXPECT_LT(relativeError(gatedRotaryAttention(zeroQueries, in.gateLogits), expected), tolerance);
}

TEST(GatedRotaryAttention, HugeScoresStayFiniteAndMatch) {
  // A queryKeyScale of 1e3 makes every score 1e6 times its unscaled size, far beyond the point
  // where exp of an unshifted score leaves float range.
  const Inputs in = randomInputs(2, 62, 17, 1e3f);
  const array result = gatedRotaryAttention(in.projection, in.gateLogits);
  // Finite output is required on top of matching the plain composition.
  EXPECT_TRUE(allFinite(result));
  EXPECT_LT(relativeError(result, plainGatedRotaryAttention(in.projection, in.gateLogits)), tolerance);
}

// Only the slowest-turning feature pair is set, so every score of a sequence
// is close to sign * 125000; with values equal at every position the result is
// those values times the gate, whatever the weights.
class UniformlyExtremeScores : public testing::TestWithParam<float> {};

TEST_P(UniformlyExtremeScores, GiveTheSharedValues) {
  const int n = 2;
  const int length = 150;
  // +1 makes every score large and positive, -1 large and negative.
  const float sign = GetParam();
  std::vector<float> features(3 * groupWidth, 0.0f);
  for (int h = 0; h < heads; ++h) {
    // Query feature 62 of each head is sign*1000 and key feature 62 is 1000, and all other query
    // and key features are 0. That gives 0.125*1000*1000 = 125000. Positions at most 149 apart
    // turn pair 31 by under 0.02 radians, so the cosine stays above 0.9998.
    features[h * headDim + headDim - 2] = sign * 1e3f;
    features[groupWidth + h * headDim + headDim - 2] = 1e3f;
    // Values depend on the head (h+1) and fall by 0.03 per feature. Head 0, for example, runs from
    // 1 down to -0.89.
    for (int d = 0; d < headDim; ++d) features[2 * groupWidth + h * headDim + d] = float(h + 1) - 0.03f * d;
  }
  const array row = mx::array(features.data(), {1, 1, 3 * groupWidth});
  // Every position of every sequence gets the same row; only rope's position-dependent turn tells
  // the positions apart.
  const array projection = mx::broadcast_to(row, {n, length, 3 * groupWidth});
  // Only the gate logits of this draw are used; the projection is the built row.
  const array gateLogits = randomInputs(n, length, 19).gateLogits;
  const array result = gatedRotaryAttention(projection, gateLogits);
  const array expected =
      mx::reshape(gatedValues(valueColumns(projection), gateLogits), {n, length, groupWidth});
  EXPECT_TRUE(allFinite(result));
  // Any set of weights that sums to 1 gives the shared values back, so the result must match
  // within 1e-5.
  EXPECT_LT(relativeError(result, expected), 1e-5f);
}

INSTANTIATE_TEST_SUITE_P(Signs, UniformlyExtremeScores, testing::Values(1.0f, -1.0f),
                         [](const testing::TestParamInfo<float>& info) {
                           // Names the two instantiations after the sign.
                           return std::string(info.param > 0 ? "Positive" : "Negative");
                         });

// One feature of every head of one group set to `value` at positions
// [first, last) of every sequence. Group 0 is queries, 1 keys, 2 values; group 3
// is the gate logits, whose feature is ignored.
struct Edit {
  int group;
  int first;
  int last;
  // The feature index within a head, 0 to 63. One edit touches that feature in all 8 heads.
  int feature;
  float value;
};

struct EdgeCase {
  const char* name;
  std::vector<Edit> edits;
};

// Finite, but the product of two such values exceeds float's maximum of about 3.4e38, so a score
// built from them overflows.
constexpr float huge = 1e30f;
constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr int edgeLength = 300;  // positions 0 to 255 hold whole key blocks of 64, 128 or 256

Inputs editedInputs(const std::vector<Edit>& edits) {
  const int n = 2;
  // Every edge case starts from the same seed 37, so the cases differ only by their edits.
  const Inputs random = randomInputs(n, edgeLength, 37);
  // Evaluated before their memory is copied into the vectors below.
  mx::eval(random.projection, random.gateLogits);
  std::vector<float> projection(random.projection.data<float>(),
                                random.projection.data<float>() + random.projection.size());
  std::vector<float> gateLogits(random.gateLogits.data<float>(),
                                random.gateLogits.data<float>() + random.gateLogits.size());
  // Edits are applied in order, so a later edit overrides an earlier one at the same place.
  // tenHugeQueries relies on this to reset queries 10 onward.
  for (const Edit& e : edits) {
    for (int i = 0; i < n; ++i) {
      for (int l = e.first; l < e.last; ++l) {
        // The index of a position in the [N, L] grid. The gate logits hold 8 floats per position,
        // and the projection holds 1536.
        const std::size_t position = std::size_t(i) * edgeLength + l;
        for (int h = 0; h < heads; ++h) {
          if (e.group == 3) {
            gateLogits[position * heads + h] = e.value;
          } else {
            // For example, group 1, head 2, feature 62 lands at position*1536 + 512 + 128 + 62.
            projection[position * 3 * groupWidth + e.group * groupWidth + h * headDim + e.feature] = e.value;
          }
        }
      }
    }
  }
  return {mx::array(projection.data(), random.projection.shape()),
          mx::array(gateLogits.data(), random.gateLogits.shape())};
}

// NaN and infinities where the expected result has them, and within tolerance
// of it elsewhere.
void expectMatchesWithEdges(const array& actual, const array& expected) {
  // NaN positions must coincide exactly; +inf and -inf positions are then compared separately.
  EXPECT_TRUE(bitIdentical(mx::isnan(actual), mx::isnan(expected)));
  EXPECT_TRUE(bitIdentical(mx::isposinf(actual), mx::isposinf(expected)));
  EXPECT_TRUE(bitIdentical(mx::isneginf(actual), mx::isneginf(expected)));
  const array finite = mx::isfinite(expected);
  // Elements that are not finite in the expected result add 0 to the difference; their placement
  // was already checked above.
  const array difference = mx::where(finite, mx::abs(mx::subtract(actual, expected)), mx::array(0.0f));
  const float largest = mx::max(mx::where(finite, mx::abs(expected), mx::array(0.0f))).item<float>();
  // The bound is relative to the largest finite expected magnitude.
  EXPECT_LE(mx::max(difference).item<float>(), tolerance * largest);
}

class EdgeValues : public testing::TestWithParam<EdgeCase> {};

TEST_P(EdgeValues, MatchPlainComposition) {
  const Inputs in = editedInputs(GetParam().edits);
  expectMatchesWithEdges(gatedRotaryAttention(in.projection, in.gateLogits),
                         plainGatedRotaryAttention(in.projection, in.gateLogits));
}

std::vector<Edit> join(std::vector<Edit> first, const std::vector<Edit>& second) {
  // The second list's edits come after the first's, so they win wherever the two overlap.
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Every feature of one group at every position: `even` on even features, `odd`
// on odd ones.
std::vector<Edit> everyFeature(int group, float even, float odd) {
  std::vector<Edit> edits;
  // For example, everyFeature(2, 1e-30f, 0.0f) gives every value feature that alternates 1e-30, 0,
  // 1e-30, and so on, at all 300 positions.
  for (int d = 0; d < headDim; ++d) edits.push_back({group, 0, edgeLength, d, d % 2 ? odd : even});
  return edits;
}

// Only features 62 and 63, the slowest-turning pair, carry the huge values:
// queries (1e30, 0) against keys (-1e30, 0) overflow to a score of -inf, and
// keys (0, 0) leave the other features' finite scores as they are.
const std::vector<Edit> hugeQueries = {{0, 0, edgeLength, 62, huge}, {0, 0, edgeLength, 63, 0.0f},
                                       {1, 0, edgeLength, 62, 0.0f}, {1, 0, edgeLength, 63, 0.0f}};

// Queries 0 to 9 as hugeQueries, the others with features 62 and 63 at 0, so
// that only rows 0 to 9 see the huge keys.
const std::vector<Edit> tenHugeQueries = join(hugeQueries, {{0, 10, edgeLength, 62, 0.0f}});

// Lets gtest print a parameter by its name instead of dumping the struct.
void PrintTo(const EdgeCase& edgeCase, std::ostream* os) { *os << edgeCase.name; }

// Keys set to -huge on feature 62 give -inf scores against the huge queries over [0, 256), [64,
// 256), [30, 40), all but the last key, or every key. The SomeRows cases confine this to queries 0
// to 9. +huge on key 100 gives a single +inf score instead. Every expectation, NaN included, comes
// from the plain composition on the same inputs.
INSTANTIATE_TEST_SUITE_P(
    Cases, EdgeValues,
    testing::Values(EdgeCase{"LeadingKeysMinusInfinity", join(hugeQueries, {{1, 0, 256, 62, -huge}})},
                    EdgeCase{"MiddleKeysMinusInfinity", join(hugeQueries, {{1, 64, 256, 62, -huge}})},
                    EdgeCase{"SomeKeysMinusInfinity", join(hugeQueries, {{1, 30, 40, 62, -huge}})},
                    EdgeCase{"AllButLastKeyMinusInfinity", join(hugeQueries, {{1, 0, edgeLength - 1, 62, -huge}})},
                    EdgeCase{"EveryKeyMinusInfinity", join(hugeQueries, {{1, 0, edgeLength, 62, -huge}})},
                    EdgeCase{"SomeRowsEveryKeyMinusInfinity", join(tenHugeQueries, {{1, 0, edgeLength, 62, -huge}})},
                    EdgeCase{"OneKeyPlusInfinity", join(hugeQueries, {{1, 100, 101, 62, huge}})},
                    EdgeCase{"SomeRowsOneKeyPlusInfinity", join(tenHugeQueries, {{1, 100, 101, 62, huge}})},
                    EdgeCase{"InfiniteQueryFeature", {{0, 5, 6, 7, inf}}},
                    EdgeCase{"InfiniteValueFeature", {{2, 70, 71, 7, inf}}},
                    EdgeCase{"NaNQueryFeature", {{0, 5, 6, 7, nan}}},
                    EdgeCase{"NaNKeyFeature", {{1, 70, 71, 7, nan}}},
                    EdgeCase{"NaNValueFeature", {{2, 70, 71, 7, nan}}},
                    EdgeCase{"NaNGate", {{3, 5, 6, 0, nan}}},
                    EdgeCase{"InfiniteGates", {{3, 0, 5, 0, inf}, {3, 5, 10, 0, -inf}}},
                    EdgeCase{"TinyQueriesAndKeys",
                             join(everyFeature(0, -1e-30f, 1e-30f), everyFeature(1, 1e-30f, 1e-30f))},
                    EdgeCase{"ZeroKeys", everyFeature(1, 0.0f, 0.0f)},
                    EdgeCase{"TinyAndZeroValues", everyFeature(2, 1e-30f, 0.0f)}),
    [](const testing::TestParamInfo<EdgeCase>& info) { return std::string(info.param.name); });

// With a single position the attention output is the value itself, so the
// result is the value times the gate, which must be MLX's sigmoid to the bit
// where it saturates.
TEST(GatedRotaryAttention, SaturatedGatesEqualMLXSigmoid) {
  // Logits at and past the points where float sigmoid reaches exactly 0 or 1, together with both
  // infinities, NaN and 0.
  const std::vector<float> logits = {-inf, -1e4f, -88.5f, 88.0f, 88.5f, 1e4f, inf, nan, 0.0f};
  const int n = int(logits.size());
  const Inputs in = randomInputs(n, 1, 41);
  // Each of the 9 sequences gets one logit, repeated over its 8 heads.
  const array gateLogits = mx::broadcast_to(mx::reshape(mx::array(logits.data(), {n}), {n, 1, 1}), {n, 1, heads});
  const array expected = mx::reshape(gatedValues(valueColumns(in.projection), gateLogits), {n, 1, groupWidth});
  // array_equal with equal_nan set, so the NaN sequence passes only if both sides hold NaN in the
  // same places.
  EXPECT_TRUE(mx::array_equal(gatedRotaryAttention(in.projection, gateLogits), expected, true).item<bool>());
}

TEST(GatedRotaryAttention, ReadsStridedViews) {
  const int n = 3;
  const int length = 45;
  const Inputs in = randomInputs(n, length, 23);
  // The same numbers behind a transposed projection and a strided gate slice.
  const array projectionView = mx::transpose(mx::contiguous(mx::transpose(in.projection, {1, 0, 2})), {1, 0, 2});
  // The logits are interleaved with zeros into [N, L, 8, 2] and reshaped to [N, L, 16]. A stride-2
  // slice then picks the original logits back out as a view that is not row-contiguous.
  const array widened = mx::stack({in.gateLogits, mx::zeros_like(in.gateLogits)}, -1);
  const array gateView = mx::slice(mx::reshape(widened, {n, length, 2 * heads}), {0, 0, 0}, {n, length, 2 * heads},
                                   {1, 1, 2});
  mx::eval(projectionView, gateView);
  // These assertions stop the test if either view came out contiguous, since the comparison would
  // then not exercise strided reads.
  ASSERT_FALSE(projectionView.flags().row_contiguous);
  ASSERT_FALSE(gateView.flags().row_contiguous);
  // The views must give values equal, element for element, to the contiguous inputs.
  EXPECT_TRUE(bitIdentical(gatedRotaryAttention(projectionView, gateView),
                           gatedRotaryAttention(in.projection, in.gateLogits)));
}

TEST(GatedRotaryAttention, IdenticalSequencesGiveIdenticalOutput) {
  const int length = 130;
  const Inputs in = randomInputs(2, length, 29);
  const auto first = [&](const array& x) { return mx::slice(x, {0, 0, 0}, {1, length, x.shape(2)}); };
  // Sequence 0 is appended as batch entry 2, so entries 0 and 2 hold the same input.
  const array projection = mx::concatenate({in.projection, first(in.projection)}, 0);
  const array gateLogits = mx::concatenate({in.gateLogits, first(in.gateLogits)}, 0);
  const array result = gatedRotaryAttention(projection, gateLogits);
  // A sequence's output must not depend on the other sequences in the batch or on its batch index.
  EXPECT_TRUE(bitIdentical(first(result), mx::slice(result, {2, 0, 0}, {3, length, groupWidth})));
}

TEST(GatedRotaryAttention, RepeatedEvaluationIsBitIdentical) {
  const Inputs in = randomInputs(2, 300, 31);
  // The inputs are evaluated first, so both calls read the same stored numbers.
  mx::eval(in.projection, in.gateLogits);
  const array once = gatedRotaryAttention(in.projection, in.gateLogits);
  mx::eval(once);
  // The second result is built and evaluated within the comparison.
  EXPECT_TRUE(bitIdentical(once, gatedRotaryAttention(in.projection, in.gateLogits)));
}

TEST(GatedRotaryAttention, RejectsMismatchedShapes) {
  // Gate logits with 4 heads instead of 8 are refused. The next call fails on a gate length of 6
  // against the projection's 5.
  EXPECT_THROW(gatedRotaryAttention(mx::zeros({2, 5, 3 * groupWidth}), mx::zeros({2, 5, 4})), std::invalid_argument);
  EXPECT_THROW(gatedRotaryAttention(mx::zeros({2, 5, 3 * groupWidth}), mx::zeros({2, 6, heads})),
               std::invalid_argument);
}

}  // namespace
