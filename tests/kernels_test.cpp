// Each CPU kernel against the plain MLX composition it stands in for.

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/random.h>
#include <mlx/transforms.h>

#include "parlune/kernels/linear.h"
#include "parlune/kernels/mask_head.h"
#include "parlune/kernels/norm.h"
#include "parlune/kernels/seam.h"
#include "parlune/kernels/small_linear.h"
#include "parlune/model/network.h"

namespace parlune {
namespace {

namespace mx = mlx::core;

// Shared bound: relative to the largest finite magnitude in expectClose, and per element in
// expectEachClose.
constexpr float tolerance = 1e-4f;

// Normal values of the given scale drawn from a key made from the seed, so equal seeds give equal
// arrays and each test gets the same inputs on every run.
array randomArray(const mx::Shape& shape, std::uint64_t seed, float scale = 1.0f) {
  return mx::random::normal(shape, mx::float32, 0.0f, scale, mx::random::key(seed));
}

// Worst difference relative to the largest finite magnitude of the expected
// result; NaNs and infinities must sit in the same places.
void expectClose(const array& actual, const array& expected) {
  ASSERT_EQ(actual.shape(), expected.shape());
  EXPECT_EQ(actual.dtype(), mx::float32);
  // NaN positions must match exactly before any numeric comparison.
  EXPECT_TRUE(mx::array_equal(mx::isnan(actual), mx::isnan(expected)).item<bool>());
  auto infinite = mx::isinf(expected);
  // Where expected is infinite, actual must hold the same infinity there; elsewhere both sides are
  // zeroed so only those places are compared.
  EXPECT_TRUE(mx::array_equal(mx::where(infinite, actual, array(0.0f)),
                              mx::where(infinite, expected, array(0.0f)))
                  .item<bool>());
  auto finite = mx::isfinite(expected);
  // Non-finite places are set to zero on both sides so they cannot poison the max below.
  auto a = mx::where(finite, actual, array(0.0f));
  auto e = mx::where(finite, expected, array(0.0f));
  // The smallest normal float keeps the division finite when every finite expected value is zero;
  // e.g. a largest |e| of 2 and a worst difference of 1e-4 gives 5e-5, which passes.
  float scale = std::max(mx::max(mx::abs(e)).item<float>(), std::numeric_limits<float>::min());
  EXPECT_LE(mx::max(mx::abs(mx::subtract(a, e))).item<float>() / scale, tolerance);
}

// As expectClose, but each finite value within the tolerance of its own
// magnitude, or of `floor` where that is larger (by default the smallest
// normal float, for zeros and subnormals).
void expectEachClose(const array& actual, const array& expected,
                     const array& floor = array(std::numeric_limits<float>::min())) {
  expectClose(actual, expected);
  auto finite = mx::isfinite(expected);
  auto a = mx::where(finite, actual, array(0.0f));
  auto e = mx::where(finite, expected, array(0.0f));
  // Each element gets its own scale: an expected 1e-3 allows an error of 1e-7, where expectClose
  // would allow tolerance times the largest value.
  auto scale = mx::maximum(mx::abs(e), floor);
  EXPECT_LE(mx::max(mx::divide(mx::abs(mx::subtract(a, e)), scale)).item<float>(), tolerance);
}

// Views that are not row-contiguous, made from a contiguous array of `shape`.
enum class View { contiguous, transposed, stridedLast, broadcast };

// An array of `shape` read through the given kind of view.
array viewOf(View view, const mx::Shape& shape, std::uint64_t seed, float scale = 1.0f) {
  switch (view) {
    case View::contiguous:
      return randomArray(shape, seed, scale);
    case View::transposed: {
      // Same logical shape, leading axes swapped in memory.
      auto swapped = shape;
      // Generated with axis 0 and the second-to-last axis exchanged, then swapped back: {4, 6,
      // 384} is drawn as {6, 4, 384}; on a two-axis shape both indices are 0, so nothing is
      // exchanged.
      std::swap(swapped[0], swapped[swapped.size() - 2]);
      return mx::swapaxes(randomArray(swapped, seed, scale), 0, static_cast<int>(shape.size()) - 2);
    }
    case View::stridedLast: {
      // The last axis steps through memory: its values are not adjacent.
      auto swapped = shape;
      // {5, 3, 33} is drawn as {5, 33, 3}, so after the swap neighbouring values on the last axis
      // lie three floats apart.
      std::swap(swapped[swapped.size() - 1], swapped[swapped.size() - 2]);
      return mx::swapaxes(randomArray(swapped, seed, scale), -1, -2);
    }
    case View::broadcast: {
      // One row drawn, then broadcast along axis 0 with no copy, so every row repeats the same
      // memory.
      auto row = shape;
      row[0] = 1;
      return mx::broadcast_to(randomArray(row, seed, scale), shape);
    }
  }
  // Reached only for a value outside the enumerators, after the switch has returned for each named
  // one.
  return randomArray(shape, seed, scale);
}

struct Case {
  std::string name;
  mx::Shape shape;
  View view;
};

// Built once on first call and shared by every test that loops over it; each entry pairs a shape
// with the view it is read through.
const std::vector<Case>& shapeCases() {
  static const std::vector<Case> cases{
      {"one value", {1, 1}, View::contiguous},
      {"odd sizes", {3, 5, 17}, View::contiguous},
      {"band width", {2, 7, 516}, View::contiguous},
      {"feature width", {9, 384}, View::contiguous},
      {"hidden width, odd rows", {37, 1536}, View::contiguous},
      {"transposed rows", {4, 6, 384}, View::transposed},
      {"strided last axis", {5, 3, 33}, View::stridedLast},
      {"broadcast rows", {6, 2, 48}, View::broadcast},
  };
  return cases;
}

// Values at the edges of float32 and of the functions: zeros, tiny, huge,
// infinities and NaN, spread over rows of `width`.
array extremeValues(int width) {
  const float inf = std::numeric_limits<float>::infinity();
  // Eighteen specials cycled through 3·width values, so with width 384 each one repeats across the
  // 1152 entries and lands in every row.
  const std::vector<float> specials{0.0f,  -0.0f, 1e-30f, -1e-30f, 1e-13f, 0.5f,  -0.5f,
                                    3.9f,  -4.1f, 9.5f,   -12.0f,  88.5f,  -89.0f, 1e30f,
                                    -1e30f, inf,  -inf,   std::nanf("")};
  std::vector<float> values;
  for (int i = 0; i < width * 3; ++i) values.push_back(specials[i % specials.size()]);
  return array(values.data(), {3, width}, mx::float32);
}

// The plain composition, evaluated before the kernel it is compared with.
class PlainPath {
 public:
  // Evaluates the composition inside the call, so the expected array is computed as soon as it is
  // built and does not stay a lazy graph.
  template <class F>
  array operator()(F&& f) const {
    auto result = f();
    mx::eval(result);
    return result;
  }
};

// GELU as the kernels apply it, after a linear layer: here one whose weight is
// the identity, so that the activation sees x's values themselves.
array geluThroughLinear(const array& x) {
  const int width = x.shape(-1);
  // The identity weight and zero bias make the product equal x, so only the activation changes the
  // values.
  return kernels::linear(x, mx::eye(width), mx::zeros({width}), kernels::Activation::gelu);
}

// Needs the CPU as default device; a ScopedPlainPath turns the kernels off for as long as it
// lives, and ending the inner scope must not turn them back on while the outer one is still alive.
TEST(Seam, ChoosesKernelsOnTheCpuUnlessForcedPlain) {
  ASSERT_EQ(mx::default_device().type, mx::Device::cpu);
  EXPECT_TRUE(kernels::useCpuKernels());
  {
    kernels::ScopedPlainPath outer;
    EXPECT_FALSE(kernels::useCpuKernels());
    {
      kernels::ScopedPlainPath inner;
      EXPECT_FALSE(kernels::useCpuKernels());
    }
    EXPECT_FALSE(kernels::useCpuKernels());
  }
  EXPECT_TRUE(kernels::useCpuKernels());
}

// Every shape and view of shapeCases, with x from seed 1 and a gain of the last axis's width from
// seed 2.
TEST(Kernels, RmsNormMatchesThePlainNorm) {
  PlainPath plain;
  for (const auto& c : shapeCases()) {
    SCOPED_TRACE(c.name);
    auto x = viewOf(c.view, c.shape, 1);
    auto gamma = randomArray({c.shape.back()}, 2);
    expectClose(kernels::rmsNorm(x, gamma), plain([&] { return rmsNorm(x, gamma); }));
  }
}

TEST(Kernels, RmsNormAtTheEdges) {
  PlainPath plain;
  // Row 0 is all zeros, row 1 holds a single tiny value, and in row 2 the 384 squares of 1e19 add
  // up to about 3.8e40, past the float maximum of about 3.4e38.
  std::vector<float> rows(3 * 384, 0.0f);
  rows[384] = 1e-13f;  // below the floor
  for (int i = 0; i < 384; ++i) rows[2 * 384 + i] = 1e19f;  // squares overflow
  for (const auto& x : {array(rows.data(), {3, 384}, mx::float32), extremeValues(384)}) {
    auto gamma = randomArray({384}, 3);
    expectClose(kernels::rmsNorm(x, gamma), plain([&] { return rmsNorm(x, gamma); }));
  }
}

TEST(Kernels, AddRmsNormGivesTheSumAndItsNorm) {
  PlainPath plain;
  for (const auto& c : shapeCases()) {
    SCOPED_TRACE(c.name);
    auto y = viewOf(c.view, c.shape, 4, 3.0f);
    auto x = viewOf(c.view, c.shape, 5);
    auto bias = randomArray({c.shape.back()}, 6);
    auto gamma = randomArray({c.shape.back()}, 7);
    // addRmsNorm returns both the sum and its norm; rmsNormOfSum must give the same norm alone,
    // and with no bias the sum is just y + x.
    auto withBias = kernels::addRmsNorm(y, bias, x, gamma);
    auto withoutBias = kernels::addRmsNorm(y, std::nullopt, x, gamma);
    // y is drawn at three times the scale of x so that neither summand dominates the check.
    auto sum = plain([&] { return mx::add(mx::add(y, bias), x); });
    expectClose(withBias.sum, sum);
    expectClose(withBias.normed, plain([&] { return rmsNorm(sum, gamma); }));
    expectClose(kernels::rmsNormOfSum(y, bias, x, gamma), withBias.normed);
    expectClose(withoutBias.sum, plain([&] { return mx::add(y, x); }));
    expectClose(withoutBias.normed, plain([&] { return rmsNorm(mx::add(y, x), gamma); }));
  }
}

TEST(Kernels, AddRmsNormReadsATransposeInPlace) {
  // The time-to-freq layout change: [F, T, D] rows read as [T, F, D].
  PlainPath plain;
  auto y = randomArray({7, 5, 384}, 8);
  auto x = randomArray({7, 5, 384}, 9);
  auto gamma = randomArray({384}, 10);
  auto swap = [](const array& a) { return mx::transpose(a, {1, 0, 2}); };
  auto result = kernels::addRmsNorm(swap(y), std::nullopt, swap(x), gamma);
  auto sum = plain([&] { return mx::add(swap(y), swap(x)); });
  expectClose(result.sum, sum);
  expectClose(result.normed, plain([&] { return rmsNorm(sum, gamma); }));
  mx::eval(result.sum);
  // Even from transposed inputs the returned sum must be laid out row-contiguous once evaluated.
  EXPECT_TRUE(result.sum.flags().row_contiguous);
}

TEST(Kernels, GeluMatchesThePlainOperations) {
  PlainPath plain;
  for (const auto& c : shapeCases()) {
    SCOPED_TRACE(c.name);
    auto x = viewOf(c.view, c.shape, 11, 4.0f);
    expectClose(geluThroughLinear(x), plain([&] { return gelu(x); }));
  }
}

TEST(Kernels, GeluAtKnownPoints) {
  std::vector<float> points{0.0f, 1.0f, -1.0f, 2.0f, -3.0f};
  auto result = mx::reshape(geluThroughLinear(array(points.data(), {5, 1}, mx::float32)), {5});
  mx::eval(result);
  // Reference GELU values at these points, compared with the relative tolerance of expectClose.
  std::vector<float> expected{0.0f, 0.841345f, -0.158655f, 1.954500f, -0.004050f};
  expectClose(result, array(expected.data(), {5}, mx::float32));
  // GELU of zero must be exactly zero, not merely within tolerance.
  EXPECT_EQ(result.data<float>()[0], 0.0f);
}

// Mask heads the plain way: the gated halves of every head, joined by band,
// the estimators stacked on axis 1.
array plainMasks(const std::vector<std::vector<array>>& products,
                 const std::vector<std::vector<array>>& biases) {
  // Each product [B, T, 2K] plus its bias is split on the last axis into values and gates, giving
  // values · sigmoid(gates) of width K; bands are joined on the last axis and estimators stacked
  // as axis 1, so the result is [B, E, T, ΣK].
  std::vector<array> masks;
  for (size_t e = 0; e < products.size(); ++e) {
    std::vector<array> bands;
    for (size_t j = 0; j < products[e].size(); ++j) {
      auto halves = mx::split(mx::add(products[e][j], biases[e][j]), 2, -1);
      bands.push_back(mx::multiply(halves[0], mx::sigmoid(halves[1])));
    }
    masks.push_back(mx::concatenate(bands, -1));
  }
  return mx::stack(masks, 1);
}

TEST(Kernels, GatedMasksMatchConcatenatedHeads) {
  PlainPath plain;
  struct MaskCase {
    std::string name;
    int batches, frames, estimators;
    std::vector<int> widths;  // 2·K_j per band
    View view;
  };
  const std::vector<MaskCase> cases{
      {"one head", 1, 1, 1, {2}, View::contiguous},
      {"three estimators, uneven bands", 1, 37, 3, {16, 32, 96, 1032, 16}, View::contiguous},
      {"two batches", 2, 5, 2, {8, 24}, View::contiguous},
      {"transposed products", 2, 6, 2, {16, 48}, View::transposed},
      {"strided products", 1, 7, 1, {10, 22}, View::stridedLast},
  };
  // Advanced after every array so that each product and bias in every case gets its own seed.
  std::uint64_t seed = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<array>> products(c.estimators), biases(c.estimators);
    for (int e = 0; e < c.estimators; ++e) {
      for (int width : c.widths) {
        // Drawn at scale 6 so that many gates reach the flat ends of the sigmoid.
        products[e].push_back(viewOf(c.view, {c.batches, c.frames, width}, seed++, 6.0f));
        biases[e].push_back(randomArray({width}, seed++));
      }
    }
    expectClose(kernels::gatedMasks(products, biases),
                plain([&] { return plainMasks(products, biases); }));
  }
  {
    SCOPED_TRACE("extreme values");
    // Reshaped to [1, 3, 58], so each row splits into 29 values and 29 gates taken from the
    // specials.
    auto extreme = mx::reshape(extremeValues(58), {1, 3, 58});
    std::vector<std::vector<array>> products{{extreme}}, biases{{mx::zeros({58})}};
    expectClose(kernels::gatedMasks(products, biases),
                plain([&] { return plainMasks(products, biases); }));
  }
  SCOPED_TRACE("every value times every gate at the edges");
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> values{1.0f,   -2.5f, 0.0f, 1e-30f,       1e30f,
                                  -1e30f, inf,   -inf, std::nanf("")};
  const std::vector<float> gates{inf,    -inf,  std::nanf(""), 1e30f, -1e30f, 1e-30f,
                                 -1e-30f, 0.0f, -0.0f,         88.5f, -88.5f, 88.0f,
                                 -88.0f, 87.5f, -87.5f,        20.0f, -20.0f};
  // Every value is repeated 17 times, then the 17 gates are laid down 9 times, so position i pairs
  // value i / 17 with gate i % 17 across a width of 2·9·17 = 306.
  std::vector<float> head;  // the values' half, then the gates' half
  for (float v : values) head.insert(head.end(), gates.size(), v);
  for (std::size_t i = 0; i < values.size(); ++i) {
    head.insert(head.end(), gates.begin(), gates.end());
  }
  const int width = static_cast<int>(head.size());
  std::vector<std::vector<array>> products{{array(head.data(), {1, 1, width}, mx::float32)}};
  std::vector<std::vector<array>> biases{{mx::zeros({width})}};
  // Checked element by element, since the products span from 1e-30 to infinities and one shared
  // scale would hide errors in the small ones.
  expectEachClose(kernels::gatedMasks(products, biases),
                  plain([&] { return plainMasks(products, biases); }));
}

TEST(Kernels, GatedMasksRejectHeadsThatDoNotFit) {
  using Heads = std::vector<std::vector<array>>;
  struct Misfit {
    std::string name;
    Heads products, biases;
  };
  // A head of shape [1, 2, values] and a bias of matching width; each misfit breaks a single one
  // of those pairings.
  auto head = [](int values) { return mx::zeros({1, 2, values}); };
  auto bias = [](int values) { return mx::zeros({values}); };
  const std::vector<Misfit> misfits{
      {"odd output", {{head(7)}}, {{bias(7)}}},
      {"no heads", {}, {}},
      {"bias of another width", {{head(8)}}, {{bias(6)}}},
      {"estimators of different bands", {{head(8)}, {head(8), head(8)}},
       {{bias(8)}, {bias(8), bias(8)}}},
      {"estimators of different widths", {{head(8)}, {head(16)}}, {{bias(8)}, {bias(16)}}},
      {"missing bias", {{head(8)}}, {{}}},
  };
  for (const auto& misfit : misfits) {
    SCOPED_TRACE(misfit.name);
    // Each misfit must throw std::invalid_argument rather than return a result.
    EXPECT_THROW(kernels::gatedMasks(misfit.products, misfit.biases), std::invalid_argument);
  }
}

// plainActivation is the MLX form of the same activation, applied after the optional bias.
struct LinearCase {
  std::string name;
  bool hasBias;
  kernels::Activation activation;
  std::function<array(const array&)> plainActivation;
};

const std::vector<LinearCase>& linearCases() {
  static const std::vector<LinearCase> cases{
      {"product", false, kernels::Activation::none, [](const array& y) { return y; }},
      {"bias", true, kernels::Activation::none, [](const array& y) { return y; }},
      {"bias and gelu", true, kernels::Activation::gelu, [](const array& y) { return gelu(y); }},
      {"bias and tanh", true, kernels::Activation::tanh,
       [](const array& y) { return mx::tanh(y); }},
  };
  return cases;
}

// The weight is [outputs, inputs], so x·Wᵀ; the bias is added only when the case has one.
array plainLinear(const LinearCase& c, const array& x, const array& weight, const array& bias) {
  auto y = mx::matmul(x, mx::transpose(weight));
  return c.plainActivation(c.hasBias ? mx::add(y, bias) : y);
}

TEST(Kernels, LinearLayersMatchMatmulBiasAndActivation) {
  PlainPath plain;
  for (const auto& c : shapeCases()) {
    SCOPED_TRACE(c.name);
    auto x = viewOf(c.view, c.shape, 50, 2.0f);
    // Output counts from one up to 300, across every shape and view of shapeCases.
    for (int outputs : {1, 8, 37, 300}) {
      SCOPED_TRACE(outputs);
      auto weight = randomArray({outputs, c.shape.back()}, 51, 0.1f);
      auto bias = randomArray({outputs}, 52);
      for (const auto& layer : linearCases()) {
        SCOPED_TRACE(layer.name);
        auto optionalBias = layer.hasBias ? std::optional<array>(bias) : std::nullopt;
        auto expected = plain([&] { return plainLinear(layer, x, weight, bias); });
        expectClose(kernels::linear(x, weight, optionalBias, layer.activation), expected);
        // smallLinear is only given a bias, so it is checked just against the cases with no
        // activation.
        if (layer.activation == kernels::Activation::none) {
          expectClose(kernels::smallLinear(x, weight, optionalBias), expected);
        }
      }
    }
  }
}

TEST(Kernels, FeedForwardMatchesTwoLayersWithGelu) {
  PlainPath plain;
  for (const auto& c : shapeCases()) {
    SCOPED_TRACE(c.name);
    auto x = viewOf(c.view, c.shape, 56, 2.0f);
    for (int hidden : {1, 37, 300}) {
      SCOPED_TRACE(hidden);
      auto w1 = randomArray({hidden, c.shape.back()}, 57, 0.1f);
      auto b1 = randomArray({hidden}, 58);
      auto w2 = randomArray({24, hidden}, 59, 0.1f);
      // Two layers with GELU between them; the second has no bias and maps the hidden width to 24
      // outputs.
      expectClose(kernels::feedForward(x, w1, b1, w2), plain([&] {
                    return mx::matmul(gelu(mx::add(mx::matmul(x, mx::transpose(w1)), b1)),
                                      mx::transpose(w2));
                  }));
    }
  }
}

TEST(Kernels, LinearLayersSplitLongInputsIntoBlocks) {
  PlainPath plain;
  // Row counts around the block sizes and on either side of the length from
  // which the weight is transposed once per call, and a transposed weight.
  const int transposing = static_cast<int>(kernels::rowsToTransposeWeights);
  // Row counts chosen to fall on both sides of block sizes and of rowsToTransposeWeights.
  for (int rows : {31, 33, 1101, 8200, 8211, transposing - 1, transposing}) {
    SCOPED_TRACE(rows);
    auto x = randomArray({rows, 64}, 53);
    // Transposing a [64, 48] draw gives a [48, 64] weight that is not row-contiguous.
    auto weight = mx::transpose(randomArray({64, 48}, 54, 0.2f));
    auto bias = randomArray({48}, 55);
    for (const auto& layer : linearCases()) {
      SCOPED_TRACE(layer.name);
      auto optionalBias = layer.hasBias ? std::optional<array>(bias) : std::nullopt;
      expectClose(kernels::linear(x, weight, optionalBias, layer.activation),
                  plain([&] { return plainLinear(layer, x, weight, bias); }));
    }
    // The same non-contiguous weight serves as the first layer, and a [24, 48] weight as the
    // second.
    auto w2 = randomArray({24, 48}, 56, 0.2f);
    expectClose(kernels::feedForward(x, weight, bias, w2), plain([&] {
                  return mx::matmul(gelu(mx::add(mx::matmul(x, mx::transpose(weight)), bias)),
                                    mx::transpose(w2));
                }));
  }
}

TEST(Kernels, LinearActivationsAtExtremeValues) {
  PlainPath plain;
  // Through an identity weight the activation sees the values themselves. The
  // first row holds the finite ones: a product cannot carry infinities or NaN
  // past the zeros around them.
  auto x = mx::slice(extremeValues(15), {0, 0}, {1, 15});
  auto identity = mx::eye(15);
  auto zero = mx::zeros({15});
  for (const auto& layer : linearCases()) {
    SCOPED_TRACE(layer.name);
    expectClose(kernels::linear(x, identity, zero, layer.activation),
                plain([&] { return layer.plainActivation(x); }));
  }
}

// Finite values from -20 to 20 in fine steps, then powers of two from the
// smallest normal float to the largest, of both signs: [rows, 64].
array denseSweep() {
  std::vector<float> values;
  // Steps of 1/2048 from -40960/2048 = -20 to 20, which gives 81921 values.
  for (int i = -40960; i <= 40960; ++i) values.push_back(static_cast<float>(i) / 2048.0f);
  for (int e = -126; e <= 127; ++e) {
    // For each exponent, +2^e and -0.75·2^e, so 254 exponents add 508 values.
    values.push_back(std::ldexp(1.0f, e));
    values.push_back(-std::ldexp(1.5f, e - 1));
  }
  // The 82429 values are padded with zeros up to 82432 = 1288·64, so the array is [1288, 64].
  values.resize((values.size() + 63) / 64 * 64, 0.0f);
  return array(values.data(), {static_cast<int>(values.size()) / 64, 64}, mx::float32);
}

TEST(Kernels, ActivationsMatchThePlainOperationsOverTheirRange) {
  PlainPath plain;
  auto x = denseSweep();
  auto identity = mx::eye(64);
  auto zero = mx::zeros({64});
  // MLX's erf is exact to about 1.5e-7 only, and 1 + erf(x / √2) cancels for
  // negative x, so GELU is held to a scale of |x| / 512 where it is smaller.
  auto geluFloor = mx::maximum(mx::divide(mx::abs(x), array(512.0f)),
                               array(std::numeric_limits<float>::min()));
  for (const auto& layer : linearCases()) {
    SCOPED_TRACE(layer.name);
    // Only GELU gets the wider floor; the others are held to the smallest normal float.
    auto floor = layer.activation == kernels::Activation::gelu
                     ? geluFloor
                     : array(std::numeric_limits<float>::min());
    expectEachClose(kernels::linear(x, identity, zero, layer.activation),
                    plain([&] { return layer.plainActivation(x); }), floor);
  }
  SCOPED_TRACE("sigmoid gate");
  // The values half is all ones, so each mask entry equals the sigmoid of one swept x; the result
  // is [1, 1288, 128], split into 64 values and 64 gates.
  auto gate = mx::reshape(mx::concatenate({mx::ones_like(x), x}, -1), {1, x.shape(0), 128});
  std::vector<std::vector<array>> products{{gate}}, biases{{mx::zeros({128})}};
  expectEachClose(kernels::gatedMasks(products, biases),
                  plain([&] { return plainMasks(products, biases); }));
}

TEST(Kernels, KernelsBroadcastOneValueGainsAndBiases) {
  PlainPath plain;
  auto x = randomArray({5, 3, 40}, 60, 2.0f);
  auto y = randomArray({5, 3, 40}, 61);
  auto one = randomArray({1}, 62);
  auto row = randomArray({1, 1, 40}, 63);
  // All 15 rows of x as a single head of width 40, that is 20 values and 20 gates.
  auto heads = mx::reshape(x, {1, 15, 40});
  auto weight = randomArray({48, 40}, 64, 0.2f);
  // Eight outputs, a narrow weight for smallLinear.
  auto narrowWeight = randomArray({8, 40}, 65, 0.2f);
  using Pair = std::function<array()>;
  struct BroadcastCase {
    std::string name;
    Pair kernel, plainPath;
  };
  // Each case passes a gain or bias of one value or of shape [1, 1, 40] and compares it with MLX's
  // broadcasting of the same operands.
  const std::vector<BroadcastCase> cases{
      {"norm gain of one value", [&] { return kernels::rmsNorm(x, one); },
       [&] { return rmsNorm(x, one); }},
      {"norm gain of one row", [&] { return kernels::rmsNorm(x, row); },
       [&] { return rmsNorm(x, row); }},
      {"norm bias and gain of one value",
       [&] { return kernels::addRmsNorm(y, one, x, one).normed; },
       [&] { return rmsNorm(mx::add(mx::add(y, one), x), one); }},
      {"summed norm bias of one row", [&] { return kernels::rmsNormOfSum(y, row, x, one); },
       [&] { return rmsNorm(mx::add(mx::add(y, row), x), one); }},
      {"linear bias of one value", [&] { return kernels::linear(x, weight, one); },
       [&] { return mx::add(mx::matmul(x, mx::transpose(weight)), one); }},
      {"linear bias of one value, tanh",
       [&] { return kernels::linear(x, weight, one, kernels::Activation::tanh); },
       [&] { return mx::tanh(mx::add(mx::matmul(x, mx::transpose(weight)), one)); }},
      {"narrow linear bias of one value",
       [&] { return kernels::smallLinear(x, narrowWeight, one); },
       [&] { return mx::add(mx::matmul(x, mx::transpose(narrowWeight)), one); }},
      {"feed-forward bias of one value",
       [&] { return kernels::feedForward(x, weight, one, mx::transpose(weight)); },
       [&] {
         auto hidden = gelu(mx::add(mx::matmul(x, mx::transpose(weight)), one));
         // The second weight was passed as the transpose of weight, so multiplying by weight
         // itself is x·(weightᵀ)ᵀ.
         return mx::matmul(hidden, weight);
       }},
      {"mask bias of one value", [&] { return kernels::gatedMasks({{heads}}, {{one}}); },
       [&] { return plainMasks({{heads}}, {{one}}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectClose(c.kernel(), plain(c.plainPath));
  }
}

TEST(Kernels, KernelsRejectOperandsTheyCannotRead) {
  auto x = mx::zeros({2, 4});
  // Each call has an operand of the wrong width, dtype, rank or shape, and must throw
  // std::invalid_argument.
  const std::vector<std::pair<std::string, std::function<array()>>> misuses{
      {"half precision", [] { return kernels::rmsNorm(mx::zeros({2, 4}, mx::float16), mx::ones({4})); }},
      {"gain of another width", [&] { return kernels::rmsNorm(x, mx::ones({5})); }},
      {"summands of two shapes",
       [&] { return kernels::rmsNormOfSum(x, std::nullopt, mx::zeros({4, 2}), mx::ones({4})); }},
      {"norm bias of another width",
       [&] { return kernels::rmsNormOfSum(x, mx::ones({3}), x, mx::ones({4})); }},
      {"linear weight of another width",
       [&] { return kernels::smallLinear(x, mx::zeros({2, 5}), std::nullopt); }},
      {"linear bias of another width",
       [&] { return kernels::smallLinear(x, mx::zeros({2, 4}), mx::ones({3})); }},
      {"blocked linear weight of another width", [&] { return kernels::linear(x, mx::zeros({2, 5})); }},
      {"blocked linear bias of another width",
       [&] { return kernels::linear(x, mx::zeros({2, 4}), mx::ones({3})); }},
      {"blocked linear weight of three axes", [&] { return kernels::linear(x, mx::zeros({1, 2, 4})); }},
      {"gain that would add an axis", [&] { return kernels::rmsNorm(x, mx::ones({1, 1, 4})); }},
      {"bias that would add an axis",
       [&] { return kernels::linear(x, mx::zeros({3, 4}), mx::ones({1, 1, 3})); }},
      {"feed-forward second weight of another width",
       [&] { return kernels::feedForward(x, mx::zeros({6, 4}), mx::zeros({6}), mx::zeros({4, 5})); }},
      {"feed-forward bias of another width",
       [&] { return kernels::feedForward(x, mx::zeros({6, 4}), mx::zeros({5}), mx::zeros({4, 6})); }},
  };
  for (const auto& [name, misuse] : misuses) {
    SCOPED_TRACE(name);
    EXPECT_THROW(misuse(), std::invalid_argument);
  }
}

TEST(Kernels, ResultsDoNotDependOnEarlierRuns) {
  // A 300 by 1536 input through a 1536 by 1536 weight with GELU.
  auto x = randomArray({300, 1536}, 40, 3.0f);
  auto b = randomArray({1536}, 41);
  auto w = randomArray({1536, 1536}, 42, 0.03f);
  auto first = kernels::linear(x, w, b, kernels::Activation::gelu);
  auto second = kernels::linear(x, w, b, kernels::Activation::gelu);
  mx::eval(first, second);
  // Bitwise equality: nothing left behind by the first call may change the second's result.
  EXPECT_TRUE(mx::array_equal(first, second).item<bool>());
}

}  // namespace
}  // namespace parlune
