// The kernels' elementwise math against float64 over dense sweeps of floats.

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parlune/kernels/vectors.h"

namespace parlune::kernels {
namespace {

// Every 997th float of [low, high], of both signs, in whole vectors.
std::vector<float> sweep(float low, float high) {
  // Steps through raw bit patterns 997 apart, from +0 up to just below the pattern of infinity, so
  // infinity and NaN never appear while subnormals and zero do; setting the sign bit on the second
  // pass gives the negatives, including -0.0.
  std::vector<float> values;
  for (std::uint32_t sign : {0u, 0x80000000u}) {
    for (std::uint32_t bits = 0; bits < 0x7f800000u; bits += 997) {
      auto x = std::bit_cast<float>(bits | sign);
      if (x >= low && x <= high) values.push_back(x);
    }
  }
  // Drops the last partial vector so that the test's whole-vector loads never read past the end;
  // with a width of 8, for example, 1003 values keep 1000.
  values.resize(values.size() / vecWidth * vecWidth);
  return values;
}

// The spacing of floats at |v|.
double ulpAt(double v) {
  // Measures the gap to the next float above |v| once v is rounded to float, so a double reference
  // can be scored in float ulps.
  auto f = static_cast<float>(std::fabs(v));
  // Below the smallest normal float, floats are evenly spaced by the smallest subnormal.
  if (f < std::numeric_limits<float>::min()) return std::numeric_limits<float>::denorm_min();
  return std::nextafter(f, std::numeric_limits<float>::infinity()) - f;
}

// One function in its vector, scalar and float64 reference forms, with the swept range and the
// largest error allowed in ulps.
struct MathCase {
  std::string name;
  float low, high, maxUlp;
  std::function<Vec(Vec)> onVector;
  std::function<float(float)> onFloat;
  std::function<double(double)> reference;
};

TEST(VectorMath, WithinTheirStatedErrorAndTheSameForAFloatAsForAVector) {
  const std::vector<MathCase> cases{
      {"exp", -87.3f, 88.0f, 1.0f, [](Vec x) { return vecExp(x); },
       [](float x) { return vecExp(x); }, [](double x) { return std::exp(x); }},
      {"erf", -10.0f, 10.0f, 2.5f, [](Vec x) { return vecErf(x); },
       [](float x) { return vecErf(x); }, [](double x) { return std::erf(x); }},
      {"tanh", -20.0f, 20.0f, 1.5f, [](Vec x) { return vecTanh(x); },
       [](float x) { return vecTanh(x); }, [](double x) { return std::tanh(x); }},
      {"sigmoid", -87.0f, 87.0f, 2.5f, [](Vec x) { return vecSigmoid(x); },
       [](float x) { return vecSigmoid(x); },
       [](double x) { return 1.0 / (1.0 + std::exp(-x)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto values = sweep(c.low, c.high);
    double worst = 0.0;
    int mismatches = 0;
    for (std::size_t i = 0; i < values.size(); i += vecWidth) {
      const Vec results = c.onVector(load(values.data() + i));
      for (int lane = 0; lane < vecWidth; ++lane) {
        const float x = values[i + lane];
        const float single = c.onFloat(x);
        // Compares bit patterns, so a difference in NaN payload or in the sign of zero counts as a
        // mismatch, which == would miss.
        if (std::bit_cast<std::uint32_t>(single) != std::bit_cast<std::uint32_t>(results[lane])) {
          ++mismatches;
        }
        const double expected = c.reference(x);
        // Scores the vector result, not the scalar one; for an expected 1.0 the ulp is 2^-23, so
        // an error of 2.4e-7 scores about 2.
        worst = std::max(worst, std::fabs(results[lane] - expected) / ulpAt(expected));
      }
    }
    // Mismatches are counted and checked once per case, so a broken function fails once instead of
    // once per lane.
    EXPECT_EQ(mismatches, 0);
    EXPECT_LE(worst, c.maxUlp);
  }
}

// Inputs outside the swept ranges must saturate to exact limits; NaN is tested apart because it
// never compares equal.
TEST(VectorMath, EdgesFollowMlxsCpuOperations) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Edge {
    std::string name;
    std::function<float(float)> f;
    float x, expected;
  };
  const std::vector<Edge> edges{
      {"exp above 88", [](float x) { return vecExp(x); }, 88.5f, inf},
      {"exp of inf", [](float x) { return vecExp(x); }, inf, inf},
      {"exp below -88", [](float x) { return vecExp(x); }, -88.5f, 0.0f},
      {"exp of -inf", [](float x) { return vecExp(x); }, -inf, 0.0f},
      {"sigmoid below -88", [](float x) { return vecSigmoid(x); }, -88.5f, 0.0f},
      {"sigmoid of -1e30", [](float x) { return vecSigmoid(x); }, -1e30f, 0.0f},
      {"sigmoid above 88", [](float x) { return vecSigmoid(x); }, 88.5f, 1.0f},
      {"sigmoid of inf", [](float x) { return vecSigmoid(x); }, inf, 1.0f},
      {"sigmoid of zero", [](float x) { return vecSigmoid(x); }, 0.0f, 0.5f},
      {"erf of inf", [](float x) { return vecErf(x); }, inf, 1.0f},
      {"erf of -inf", [](float x) { return vecErf(x); }, -inf, -1.0f},
      {"tanh of -inf", [](float x) { return vecTanh(x); }, -inf, -1.0f},
  };
  for (const auto& edge : edges) {
    SCOPED_TRACE(edge.name);
    EXPECT_EQ(edge.f(edge.x), edge.expected);
  }
  // Unary + turns each captureless lambda into a plain function pointer, so the braced list has a
  // single element type to deduce.
  for (auto f : {+[](float x) { return vecExp(x); }, +[](float x) { return vecErf(x); },
                 +[](float x) { return vecTanh(x); }, +[](float x) { return vecSigmoid(x); }}) {
    EXPECT_TRUE(std::isnan(f(nan)));
  }
}

}  // namespace
}  // namespace parlune::kernels
