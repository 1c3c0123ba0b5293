/*
 * Fuses an optional bias add, an optional residual add and an RMS-style normalisation over the
 * last axis into one CPU primitive. All three public calls go through recordNorm. It checks shapes
 * and fixes the operand order [y, bias, x, gamma], which run reads back by counting. It records
 * one output, or two when the sum is kept. RowNorm::run then walks the rows in parallel, forming
 * each row's sum in the output or in thread scratch and normalising it straight away.
 */
#include "parlune/kernels/norm.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "parlune/kernels/primitive.h"
#include "parlune/kernels/rows.h"
#include "parlune/kernels/thread_pool.h"
#include "parlune/kernels/vectors.h"
#include "parlune/model/constants.h"

namespace parlune::kernels {

namespace mx = mlx::core;

namespace {

// Which of the operands a RowNorm has; its inputs are, in this order,
// [y, bias if any, x if a residual is added, gamma].
struct NormTerms {
  bool bias = false;
  bool residual = false;
  // keepSum alone comes from the caller. It adds a first output for the sum, and the normalised
  // rows then come last.
  bool keepSum = false;
};

// sum = (y + bias) + x, leaving out a null bias or x.
void sumRow(const float* y, const float* bias, const float* x, std::int64_t width, float* sum) {
  forVectors(width, [&](std::int64_t i, auto lane) {
    using T = decltype(lane);
    T v = loadAs<T>(y + i);
    if (bias) v = v + loadAs<T>(bias + i);
    if (x) v = v + loadAs<T>(x + i);
    store(sum + i, v);
  });
}

void normaliseRow(const float* s, const float* gain, std::int64_t width, float* out) {
  // normFloor bounds the divisor, so an all-zero row comes out as zeros rather than dividing by
  // zero.
  const float norm = std::max(std::sqrt(dot(s, s, width)), normFloor);
  forVectors(width, [&](std::int64_t i, auto lane) {
    using T = decltype(lane);
    store(out + i, loadAs<T>(s + i) / norm * loadAs<T>(gain + i));
  });
}

class RowNorm : public CpuPrimitive {
 public:
  RowNorm(mx::Stream stream, NormTerms terms) : CpuPrimitive(stream), terms_(terms) {}

  const char* name() const override { return "RowNorm"; }

 private:
  // The sum may take over y's buffer.
  void allocateOutputs(const std::vector<array>& inputs, std::vector<array>& outputs) override {
    if (terms_.keepSum) {
      // reuseOrAllocate takes y's buffer only when y is donatable, row-major and of the sum's
      // shape; sum row r and y row r are then the same memory.
      reuseOrAllocate(inputs[0], outputs[0]);
      allocate(outputs[1]);
    } else {
      allocate(outputs[0]);
    }
  }

  void run(const std::vector<array>& operands, std::vector<array>& results) const override {
    std::size_t next = 0;
    RowLayout y(operands[next++]);
    const array* bias = terms_.bias ? &operands[next++] : nullptr;
    std::optional<RowLayout> x;
    if (terms_.residual) x.emplace(operands[next++]);
    const array& gamma = operands[next];
    const std::int64_t width = y.width();

    // √D in single precision times gamma, as the plain composition groups it.
    std::vector<float> gain = valuesPerFeature(gamma, width);
    // Folding √D into the gain once per call leaves one divide and one multiply per value; for D =
    // 384, √D is about 19.6.
    const float rootD = std::sqrt(static_cast<float>(width));
    for (float& g : gain) g *= rootD;

    float* sums = terms_.keepSum ? results[0].data<float>() : nullptr;
    float* normed = results.back().data<float>();
    // A single-value bias is expanded to width copies, so sumRow can index it per feature.
    const auto biasValues = bias ? valuesPerFeature(*bias, width) : std::vector<float>{};
    const float* b = bias ? biasValues.data() : nullptr;
    parallelFor(y.rows(), rowGrain(width), [&](std::size_t begin, std::size_t end) {
      // Each thread gets room for a gathered y row, a gathered x row and, when the sum is not
      // kept, the sum itself.
      std::vector<float> scratch(3 * width);
      float* yScratch = scratch.data();
      float* xScratch = yScratch + width;
      float* sumScratch = xScratch + width;
      for (std::size_t r = begin; r < end; ++r) {
        const float* s = y.row(r, yScratch);
        // Without a bias or residual, as in plain rmsNorm, the y row is normalised directly and no
        // sum is formed.
        if (b || x) {
          // When the sum shares y's buffer, sumRow reads each lane of y before storing that same
          // lane, so no value is overwritten before it is read.
          float* sum = sums ? sums + r * width : sumScratch;
          sumRow(s, b, x ? x->row(r, xScratch) : nullptr, width, sum);
          s = sum;
        }
        normaliseRow(s, gain.data(), width, normed + r * width);
      }
    });
  }

  NormTerms terms_;
};

std::vector<array> recordNorm(NormTerms terms, const array& y, const std::optional<array>& bias,
                              const std::optional<array>& x, const array& gamma) {
  std::vector<array> inputs{y};
  if (bias) inputs.push_back(*bias);
  if (x) inputs.push_back(*x);
  inputs.push_back(gamma);
  requireFloat32("rmsNorm", inputs);
  const int axes = static_cast<int>(y.ndim());
  // A 0-d y counts as one row of one feature, matching how RowLayout views a scalar.
  const std::int64_t width = axes == 0 ? 1 : y.shape(-1);
  // Only x must match y's shape exactly; bias and gamma need only broadcast along rows.
  if (x && x->shape() != y.shape()) {
    throw std::invalid_argument("rmsNorm: the summands must share a shape");
  }
  if ((bias && !broadcastsAlongRows(*bias, width, axes)) ||
      !broadcastsAlongRows(gamma, width, axes)) {
    throw std::invalid_argument(
        "rmsNorm: bias and gain need one value, or one per feature, on their last axis");
  }
  terms.bias = bias.has_value();
  terms.residual = x.has_value();
  // Both outputs take y's shape even when y is a strided view, and they are written row-major.
  std::vector<mx::Shape> shapes(terms.keepSum ? 2 : 1, y.shape());
  std::vector<mx::Dtype> types(shapes.size(), mx::float32);
  return array::make_arrays(shapes, types, std::make_shared<RowNorm>(kernelStream(), terms),
                            inputs);
}

}  // namespace

array rmsNorm(const array& x, const array& gamma) {
  return recordNorm({}, x, std::nullopt, std::nullopt, gamma)[0];
}

NormedSum addRmsNorm(const array& y, const std::optional<array>& bias, const array& x,
                     const array& gamma) {
  // results[0] is the sum and results[1] the normalised rows, the order in which run writes them.
  auto results = recordNorm({.keepSum = true}, y, bias, x, gamma);
  return {results[0], results[1]};
}

array rmsNormOfSum(const array& y, const std::optional<array>& bias, const array& x,
                   const array& gamma) {
  // This is the same primitive without keepSum, so the sum lives only in thread scratch.
  return recordNorm({}, y, bias, x, gamma)[0];
}

}  // namespace parlune::kernels
