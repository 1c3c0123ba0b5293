/*
 * Records the mask heads' gating as one CPU primitive. gatedMasks checks the heads and biases and
 * flattens them into one operand list: every product, estimator by estimator, then every bias in
 * the same order. It then records a GatedMasks output of shape [B, E, T, ΣK_j]. When run,
 * GatedMasks rebuilds the band offsets from that order and fills the output rows in parallel,
 * gating one row of every band of the row's estimator through gateRow.
 */
#include "parlune/kernels/mask_head.h"

#include <cstdint>
#include <stdexcept>

#include "parlune/kernels/primitive.h"
#include "parlune/kernels/rows.h"
#include "parlune/kernels/thread_pool.h"
#include "parlune/kernels/vectors.h"

namespace parlune::kernels {

namespace mx = mlx::core;

namespace {

// p · sigmoid(g) for the halves of y + bias, written to out (half the width).
void gateRow(const float* y, const float* bias, std::int64_t half, float* out) {
  // Half i of p pairs with half i of g: for 2K = 8, out[i] = (y[i] + bias[i]) · sigmoid(y[4+i] +
  // bias[4+i]) for i < 4.
  forVectors(half, [&](std::int64_t i, auto lane) {
    using T = decltype(lane);
    T p = loadAs<T>(y + i) + loadAs<T>(bias + i);
    T g = loadAs<T>(y + half + i) + loadAs<T>(bias + half + i);
    store(out + i, p * vecSigmoid(g));
  });
}

// Inputs: the E·J products, estimator by estimator, then their E·J biases.
class GatedMasks : public CpuPrimitive {
 public:
  GatedMasks(mx::Stream stream, int estimators) : CpuPrimitive(stream), estimators_(estimators) {}

  const char* name() const override { return "GatedMasks"; }

 private:
  void run(const std::vector<array>& operands, std::vector<array>& outputs) const override {
    array& out = outputs[0];
    // The operands are every product, then every bias in the same order, so half of them are
    // heads; with E estimators of equal band counts, each has heads / E bands.
    const std::size_t heads = operands.size() / 2;
    const std::size_t bands = heads / estimators_;
    std::vector<RowLayout> products;
    std::vector<std::vector<float>> biases;
    std::vector<std::int64_t> offsets{0};  // of each band in an output row
    for (std::size_t h = 0; h < heads; ++h) {
      products.emplace_back(operands[h]);
      biases.push_back(valuesPerFeature(operands[heads + h], products.back().width()));
      // Offsets come from the first estimator's bands alone, since gatedMasks has checked that
      // band j has the same width in every estimator. Bands of 2K = 8 and 6 give offsets 0, 4, 7
      // and a row width of 7.
      if (h < bands) offsets.push_back(offsets.back() + products.back().width() / 2);
    }
    const std::int64_t width = offsets.back();
    const std::int64_t batches = out.shape(0);
    // Each product is [B, T, 2K], so its RowLayout has B·T rows, and dividing by the output's B
    // gives T.
    const std::int64_t frames = products[0].rows() / batches;
    float* result = out.data<float>();
    // Output row (b, e, t) gathers row (b, t) of every band of estimator e.
    const std::int64_t rows = batches * estimators_ * frames;
    parallelFor(rows, rowGrain(width), [&](std::size_t begin, std::size_t end) {
      // A gathered product row holds 2K_j values, at most twice the output width, so 2·width
      // floats fit any band's row.
      std::vector<float> scratch(2 * width);
      for (std::size_t r = begin; r < end; ++r) {
        // r runs over (b, e, t) with t fastest: with T = 4 and E = 2, r = 13 gives t = 1, e = 1, b
        // = 1, i.e. (1·2 + 1)·4 + 1.
        const std::int64_t t = r % frames;
        const std::int64_t e = (r / frames) % estimators_;
        const std::int64_t b = r / (frames * estimators_);
        for (std::size_t j = 0; j < bands; ++j) {
          const std::size_t h = e * bands + j;
          // Row b·T + t of a [B, T, 2K] product is its (b, t) row, read in place or gathered into
          // scratch for a strided view.
          const float* y = products[h].row(b * frames + t, scratch.data());
          gateRow(y, biases[h].data(), products[h].width() / 2, result + r * width + offsets[j]);
        }
      }
    });
  }

  int estimators_;
};

}  // namespace

array gatedMasks(const std::vector<std::vector<array>>& products,
                 const std::vector<std::vector<array>>& biases) {
  std::vector<array> inputs;
  for (const auto& heads : products) inputs.insert(inputs.end(), heads.begin(), heads.end());
  for (const auto& heads : biases) inputs.insert(inputs.end(), heads.begin(), heads.end());
  // The type check runs before the count checks, so an empty list passes here and is reported just
  // below.
  requireFloat32("gatedMasks", inputs);
  if (products.empty() || products.front().empty()) {
    throw std::invalid_argument("gatedMasks: there are no heads");
  }
  for (size_t e = 0; e < products.size(); ++e) {
    // The e >= biases.size() test comes before biases[e] is read, so too few bias lists throw
    // instead of indexing out of range.
    if (products[e].size() != products.front().size() || e >= biases.size() ||
        biases[e].size() != products[e].size()) {
      throw std::invalid_argument("gatedMasks: every estimator needs a head and a bias per band");
    }
  }
  const auto& first = products.front().front();
  int width = 0;
  for (size_t j = 0; j < products.front().size(); ++j) {
    // Band j's width is taken from estimator 0, and every estimator's band j must match it; run
    // relies on this for its offsets.
    const int values = products.front()[j].shape(-1);
    if (values % 2 != 0) {
      throw std::invalid_argument("gatedMasks: a head's output cannot be cut into two halves");
    }
    width += values / 2;
    for (size_t e = 0; e < products.size(); ++e) {
      const auto& product = products[e][j];
      if (product.ndim() != 3 ||
          product.shape(0) != first.shape(0) || product.shape(1) != first.shape(1) ||
          product.shape(2) != values || !broadcastsAlongRows(biases[e][j], values, 3)) {
        throw std::invalid_argument(
            "gatedMasks: every estimator needs heads of the same shapes, [B, T, 2K], each with "
            "one bias or 2K");
      }
    }
  }
  // Axis 1 holds the estimator count, so the B·E·T output rows match the (b, e, t) split in run.
  mx::Shape shape{first.shape(0), static_cast<int>(products.size()), first.shape(1), width};
  return array(std::move(shape), mx::float32,
               std::make_shared<GatedMasks>(kernelStream(), static_cast<int>(products.size())),
               std::move(inputs));
}

}  // namespace parlune::kernels
