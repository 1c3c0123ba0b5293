/*
 * Checks the network's building blocks against hand-worked values and exact identities: rmsNorm,
 * gelu, projectBands, applyAttention, applyFeedForward and applyMaskBand. Random inputs come from
 * seeded keys, so every run sees the same arrays. expectAll requires float32 output, the expected
 * shape and a largest absolute difference within each case's tolerance.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/random.h>

#include "parlune/model/bands.h"
#include "parlune/model/constants.h"
#include "parlune/model/network.h"

namespace parlune {
namespace {

namespace mx = mlx::core;

array vectorOf(const std::vector<float>& values) {
  return array(values.data(), {static_cast<int>(values.size())}, mx::float32);
}

array randomArray(const mx::Shape& shape, uint64_t seed, float scale = 1.0f) {
  // The seed fixes the key, so each call with the same seed gives the same array; scale is the
  // standard deviation.
  return mx::random::normal(shape, mx::float32, 0.0f, scale, mx::random::key(seed));
}

float maxAbsDifference(const array& a, const array& b) {
  return mx::max(mx::abs(mx::subtract(a, b))).item<float>();
}

// Every entry of `axis` but `keep` multiplied by zero.
array keepOnly(const array& a, int keep, int axis) {
  // A 0/1 selector along `axis` is reshaped to broadcast: for a of shape [3, 4], keep 2, axis 1,
  // the factor is [[0, 0, 1, 0]] with shape [1, 4].
  auto selector = mx::equal(mx::arange(a.shape(axis)), array(keep));
  auto shape = mx::Shape(a.ndim(), 1);
  shape[axis] = a.shape(axis);
  return mx::multiply(a, mx::reshape(mx::astype(selector, mx::float32), shape));
}

array dropOne(const array& a, int drop, int axis) {
  // Subtracting the kept slice zeroes just that one entry and leaves the rest.
  return mx::subtract(a, keepOnly(a, drop, axis));
}

struct Expectation {
  std::string name;
  array actual;
  array expected;
  float tolerance;
};

void expectAll(const std::vector<Expectation>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual.dtype(), mx::float32);
    // Stops here on a shape mismatch, before the subtraction below could broadcast unlike shapes.
    ASSERT_EQ(c.actual.shape(), c.expected.shape());
    EXPECT_LE(maxAbsDifference(c.actual, c.expected), c.tolerance);
  }
}

TEST(Network, RmsNormEdgeCases) {
  std::vector<float> tiny(384, 0.0f);
  tiny[0] = 1e-13f;
  std::vector<float> tinyExpected(384, 0.0f);
  tinyExpected[0] = 1.959592f;
  auto ones = [](int d) { return mx::ones({d}); };
  auto rms = [](const std::vector<float>& x, const array& gamma) {
    return rmsNorm(vectorOf(x), gamma);
  };
  // For "three four", RMS is √((9+16)/2) = 3.5355, so 3 → 0.848528 and 4 → 1.131371, and a gain of
  // 2 doubles the first. The tiny case gives 1.959592, a tenth of √384 = 19.5959, so a near-zero
  // input is not scaled up to unit RMS. All-zero input must stay exactly zero.
  expectAll({
      {"zeros stay zero", rms(std::vector<float>(16, 0.0f), ones(16)), mx::zeros({16}), 0.0f},
      {"norm below the floor", rms(tiny, ones(384)), vectorOf(tinyExpected), 1e-6f},
      {"three four", rms({3.0f, 4.0f}, ones(2)), vectorOf({0.848528f, 1.131371f}), 1e-6f},
      {"positive constant", rms(std::vector<float>(7, 2.5f), ones(7)), mx::ones({7}), 1e-6f},
      {"negative constant", rms(std::vector<float>(384, -0.3f), ones(384)),
       mx::full({384}, -1.0f), 1e-6f},
      {"gain per place", rms({3.0f, 4.0f}, vectorOf({2.0f, -1.0f})),
       vectorOf({1.697056f, -1.131371f}), 1e-6f},
  });
}

TEST(Network, GeluAtKnownPoints) {
  auto x = vectorOf({0.0f, 1.0f, -1.0f, 2.0f, -3.0f});
  // These are x·Φ(x) with Φ the standard normal CDF, e.g. Φ(1) = 0.841345; the exact-zero check at
  // 0 uses no tolerance.
  auto expected = vectorOf({0.0f, 0.841345f, -0.158655f, 1.954500f, -0.004050f});
  expectAll({{"gelu", gelu(x), expected, 1e-6f}});
  EXPECT_EQ(mx::take(gelu(x), 0).item<float>(), 0.0f);
}

// Each band holds a single 1 at its first place; normalised with gain 1,
// feature 0 of band j is then sqrt(4 w_j). The value past the last band is never read.
TEST(Network, BandSplitScalesEachBandBySqrtOfItsWidth) {
  const auto& widths = bandWidths();
  std::vector<float> frame(4101, 0.0f);
  frame[4100] = 1e30f;
  std::vector<float> expected;
  std::vector<Band> bands;
  int start = 0;
  for (int w : widths) {
    frame[start] = 1.0f;
    // A single 1 among 4w values has RMS 1/√(4w), so normalising it gives √(4w); band 0 (w = 2)
    // gives √8 and band 24 (w = 4) gives 4.
    start += 4 * w;
    expected.push_back(static_cast<float>(std::sqrt(4.0 * w)));
    // Only entry [0, 0] of each weight is 1, so feature 0 equals the first normalised place of its
    // band.
    auto weight = keepOnly(keepOnly(mx::ones({modelDim, 4 * w}), 0, 0), 0, 1);
    bands.push_back(Band{mx::ones({4 * w}), weight, mx::zeros({modelDim})});
  }
  auto input = mx::reshape(vectorOf(frame), {1, 1, 4101});
  auto z = projectBands(input, bands);
  ASSERT_EQ(z.shape(), (mx::Shape{1, 1, 62, modelDim}));
  auto firstFeature = mx::reshape(mx::slice(z, {0, 0, 0, 0}, {1, 1, 62, 1}), {62});
  expectAll({{"sqrt(4w) per band", firstFeature, vectorOf(expected), 1e-5f}});
  EXPECT_NEAR(expected[0], 2.828427f, 1e-6f);
  EXPECT_EQ(expected[24], 4.0f);
  EXPECT_NEAR(expected[61], 22.715633f, 1e-5f);
}

Attention randomAttention(uint64_t seed) {
  // qkv stacks query, key and value rows, 3·headCount·headDim in all; gates has one row and one
  // bias per head, and the gain sits near 1.
  return Attention{mx::add(array(1.0f), randomArray({modelDim}, seed, 0.1f)),
                   randomArray({3 * headCount * headDim, modelDim}, seed + 1, 0.05f),
                   randomArray({headCount, modelDim}, seed + 2, 0.05f),
                   randomArray({headCount}, seed + 3),
                   randomArray({modelDim, headCount * headDim}, seed + 4, 0.05f)};
}

// L = 1: the output is `out` applied to the gated value vectors.
array singlePositionAttention(const array& x, const Attention& a) {
  int n = x.shape(0);
  auto h = rmsNorm(x, a.gamma);
  // Value rows are the last third of qkv; with one position the softmax weight is 1, so each head
  // returns its value vector.
  auto valueRows = mx::slice(a.qkv, {2 * headCount * headDim, 0}, a.qkv.shape());
  auto values = mx::reshape(linear(h, valueRows), {n, 1, headCount, headDim});
  // The sigmoid gate per head is given a trailing axis so it scales all headDim values of that
  // head.
  auto gates = mx::expand_dims(mx::sigmoid(linear(h, a.gates, a.gatesBias)), -1);
  return linear(mx::reshape(mx::multiply(values, gates), {n, 1, headCount * headDim}), a.out);
}

TEST(Network, AttentionIdentities) {
  auto a = randomAttention(10);
  auto x = randomArray({3, 5, modelDim}, 20);
  auto single = randomArray({4, 1, modelDim}, 21);
  auto with = [&](const array& gates, const array& bias, const array& out) {
    return applyAttention(x, Attention{a.gamma, a.qkv, gates, bias, out});
  };
  auto zeroGates = mx::zeros_like(a.gates);
  // Head 3 shut by its gate, against head 3 cut out of the output projection.
  auto shutGates = dropOne(a.gates, 3, 0);
  // Row 3 of the gates is zero, so head 3's gate is the sigmoid of its bias minus 1e4, which is
  // effectively zero.
  auto shutBias = mx::subtract(dropOne(a.gatesBias, 3, 0), keepOnly(mx::full({headCount}, 1e4f), 3, 0));
  auto columnHead = mx::floor_divide(mx::arange(headCount * headDim), array(headDim));
  // Column c belongs to head c / headDim, so this zeroes the output columns fed by head 3.
  auto cutOut = mx::multiply(a.out, mx::astype(mx::not_equal(columnHead, array(3)), mx::float32));
  auto first = mx::slice(x, {0, 0, 0}, {1, 5, modelDim});
  // The first and third sequences are the same, so their outputs must match if nothing carries
  // over between sequences in the batch.
  auto twinOut = applyAttention(
      mx::concatenate({first, mx::slice(x, {1, 0, 0}, {2, 5, modelDim}), first}, 0), a);
  expectAll({
      {"single position", applyAttention(single, a), singlePositionAttention(single, a), 1e-5f},
      {"zero output projection", with(a.gates, a.gatesBias, mx::zeros_like(a.out)),
       mx::zeros(x.shape()), 0.0f},
      {"zero gates halve every head", with(zeroGates, mx::zeros({headCount}), a.out),
       mx::multiply(array(0.5f), with(zeroGates, mx::full({headCount}, 40.0f), a.out)), 1e-5f},
      {"negative gate bias silences its head", with(shutGates, shutBias, a.out),
       with(shutGates, dropOne(a.gatesBias, 3, 0), cutOut), 1e-5f},
      {"positions restart in every sequence", mx::slice(twinOut, {2, 0, 0}, {3, 5, modelDim}),
       mx::slice(twinOut, {0, 0, 0}, {1, 5, modelDim}), 1e-6f},
  });
}

TEST(Network, FeedForwardAndMaskHeadIdentities) {
  auto x = randomArray({2, 3, modelDim}, 30);
  // With w2 and b2 zero, the output must be exactly zero, so applyFeedForward returns the branch
  // alone, not x plus it.
  FeedForward silent{mx::ones({modelDim}), randomArray({32, modelDim}, 31), randomArray({32}, 32),
                     mx::zeros({modelDim, 32}), mx::zeros({modelDim})};

  auto h = randomArray({2, 3, 4, modelDim}, 40);
  // Every band except band 1 is shifted by a per-band offset of scale 5, so a head for band 1 must
  // give exactly the same result.
  auto otherBands = mx::add(h, dropOne(randomArray({1, 1, 4, 1}, 41, 5.0f), 1, 2));
  auto w1 = randomArray({24, modelDim}, 42, 0.05f);
  auto b1 = randomArray({24}, 43);
  auto w2 = randomArray({16, 24}, 44);
  auto b2 = randomArray({16}, 45);
  auto head = applyMaskBand(1, w1, b1, w2, b2, h);
  // The 16 rows of w2 yield 8 outputs per frame.
  EXPECT_EQ(head.shape(), (mx::Shape{2, 3, 8}));
  expectAll({
      {"zero second linear", applyFeedForward(x, silent), mx::zeros(x.shape()), 0.0f},
      {"mask head reads its own band only", applyMaskBand(1, w1, b1, w2, b2, otherBands), head,
       0.0f},
  });
}

}  // namespace
}  // namespace parlune
