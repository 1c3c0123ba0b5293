#include "parlune/kernels/linear.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "parlune/kernels/activation_rows.h"
#include "parlune/kernels/blas.h"
#include "parlune/kernels/primitive.h"
#include "parlune/kernels/rows.h"
#include "parlune/kernels/small_linear.h"
#include "parlune/kernels/thread_pool.h"

namespace parlune::kernels {

namespace mx = mlx::core;

namespace {

// Rows per block: large enough for the product to run near the BLAS's best
// rate, and for its packing of the whole weight, which every block does anew,
// to cost little beside its arithmetic (with a [1536, 384] weight, about 4% of
// the product at 512 rows, 10% at 128); small enough that short inputs still
// make a few blocks for every core.
std::int64_t blockRows(std::int64_t rows) {
  constexpr std::int64_t smallest = 32, wanted = 32;
  std::int64_t size = (rows / wanted + 15) / 16 * 16;
  return std::clamp(size, smallest, largestBlockRows);
}

// A matrix's rows as the BLAS wants them: evenly spaced, each contiguous.
struct Rows {
  const float* data;
  std::int64_t stride;
};

// In place when the array's rows are evenly spaced and contiguous; otherwise
// gathered into `copy`.
Rows rowsOf(const array& a, std::vector<float>& copy) {
  const std::int64_t width = a.shape(-1);
  if (a.flags().row_contiguous) return {a.data<float>(), width};
  RowLayout layout(a);
  copy.resize(layout.rows() * width);
  for (std::int64_t r = 0; r < layout.rows(); ++r) {
    const float* row = layout.row(r, copy.data() + r * width);
    std::copy(row, row + width, copy.data() + r * width);
  }
  return {copy.data(), width};
}

// weight [n, k] as [k, n], contiguous.
Rows transposedOf(const array& weight, std::vector<float>& copy) {
  const RowLayout layout(weight);
  const std::int64_t n = layout.rows(), k = layout.width();
  copy.resize(n * k);
  // Square tiles, so that the lines read and written stay in the L1 cache.
  constexpr std::int64_t tile = 16;
  parallelFor((n + tile - 1) / tile, 1, [&](std::size_t begin, std::size_t end) {
    std::vector<float> scratch(tile * k);
    const float* rows[tile];
    for (std::size_t t = begin; t < end; ++t) {
      const std::int64_t first = static_cast<std::int64_t>(t) * tile;
      const std::int64_t count = std::min(tile, n - first);
      for (std::int64_t i = 0; i < count; ++i) rows[i] = layout.row(first + i, &scratch[i * k]);
      for (std::int64_t column = 0; column < k; column += tile) {
        const std::int64_t last = std::min(column + tile, k);
        for (std::int64_t j = column; j < last; ++j) {
          float* out = copy.data() + j * n + first;
          for (std::int64_t i = 0; i < count; ++i) out[i] = rows[i][j];
        }
      }
    }
  });
  return {copy.data(), n};
}

template <Activation activation>
void finishBlock(const float* bias, std::int64_t rows, std::int64_t width, float* out) {
  for (std::int64_t r = 0; r < rows; ++r) {
    activateRow<activation>(out + r * width, bias, width, out + r * width);
  }
}

void finishBlock(Activation activation, const float* bias, std::int64_t rows,
                 std::int64_t width, float* out) {
  switch (activation) {
    case Activation::none:
      if (bias) finishBlock<Activation::none>(bias, rows, width, out);
      break;
    case Activation::gelu:
      finishBlock<Activation::gelu>(bias, rows, width, out);
      break;
    case Activation::tanh:
      finishBlock<Activation::tanh>(bias, rows, width, out);
      break;
  }
}

// body(first, count) for each block of x's rows, with the BLAS single-threaded.
void forEachBlock(std::int64_t rows, const std::function<void(std::int64_t, std::int64_t)>& body) {
  const std::int64_t block = blockRows(rows);
  SingleThreadedBlas singleThreaded;
  parallelForEach((rows + block - 1) / block, [&](std::size_t b, std::size_t) {
    const std::int64_t first = static_cast<std::int64_t>(b) * block;
    body(first, std::min(block, rows - first));
  });
}

// Rows of x, a [..., K] input: the product of its leading sizes.
std::int64_t rowCount(const array& x) {
  std::int64_t rows = 1;
  for (int axis = 0; axis + 1 < static_cast<int>(x.ndim()); ++axis) rows *= x.shape(axis);
  return rows;
}

// out[rows, n] = activation(x · weightᵀ + bias) for one block.
struct Layer {
  Rows weight;  // [inner, outputs] if transposed, else [outputs, inner]
  bool transposed;
  const float* bias;
  std::int64_t inner, outputs;
  Activation activation;

  void apply(const float* x, std::int64_t ldx, std::int64_t rows, float* out) const {
    if (transposed) {
      multiply(rows, outputs, inner, x, ldx, weight.data, weight.stride, out, outputs);
    } else {
      multiplyTransposed(rows, outputs, inner, x, ldx, weight.data, weight.stride, out, outputs);
    }
    finishBlock(activation, bias, rows, outputs, out);
  }
};

// Copies of the operands' values that the task reads through Rows.
struct Copies {
  std::vector<std::vector<float>> buffers;

  Rows of(const array& a) { return rowsOf(a, buffers.emplace_back()); }

  Rows transposed(const array& a) { return transposedOf(a, buffers.emplace_back()); }

  const float* perFeature(const array& a, std::int64_t width) {
    return buffers.emplace_back(valuesPerFeature(a, width)).data();
  }
};

// The layer for an input of `rows` rows.
Layer layerOf(Copies& copies, std::int64_t rows, const array& weight, const array* bias,
              Activation activation) {
  const bool transposed = rows >= rowsToTransposeWeights;
  return {transposed ? copies.transposed(weight) : copies.of(weight), transposed,
          bias ? copies.perFeature(*bias, weight.shape(0)) : nullptr, weight.shape(1),
          weight.shape(0), activation};
}

// Inputs: [x, weight] or [x, weight, bias].
class Linear : public CpuPrimitive {
 public:
  Linear(mx::Stream stream, Activation activation)
      : CpuPrimitive(stream), activation_(activation) {}

  const char* name() const override { return "Linear"; }

 private:
  void run(const std::vector<array>& operands, std::vector<array>& outputs) const override {
    Copies copies;
    const Rows x = copies.of(operands[0]);
    const std::int64_t rows = rowCount(operands[0]);
    const Layer layer = layerOf(copies, rows, operands[1],
                                operands.size() > 2 ? &operands[2] : nullptr, activation_);
    float* result = outputs[0].data<float>();
    forEachBlock(rows, [&](std::int64_t first, std::int64_t count) {
      layer.apply(x.data + first * x.stride, x.stride, count, result + first * layer.outputs);
    });
  }

  Activation activation_;
};

// Inputs: [x, w1, b1, w2].
class FeedForward : public CpuPrimitive {
 public:
  using CpuPrimitive::CpuPrimitive;

  const char* name() const override { return "FeedForward"; }

 private:
  void run(const std::vector<array>& operands, std::vector<array>& outputs) const override {
    Copies copies;
    const Rows x = copies.of(operands[0]);
    const std::int64_t rows = rowCount(operands[0]);
    const Layer first = layerOf(copies, rows, operands[1], &operands[2], Activation::gelu);
    const Layer second = layerOf(copies, rows, operands[3], nullptr, Activation::none);
    float* result = outputs[0].data<float>();
    forEachBlock(rows, [&](std::int64_t begin, std::int64_t count) {
      // Kept by each thread from block to block, so that it stays in cache.
      thread_local std::vector<float> hidden;
      hidden.resize(count * first.outputs);
      first.apply(x.data + begin * x.stride, x.stride, count, hidden.data());
      second.apply(hidden.data(), first.outputs, count, result + begin * second.outputs);
    });
  }
};

void requireRows(const char* kernel, const array& x) {
  if (x.ndim() < 1) throw std::invalid_argument(std::string(kernel) + ": x needs at least one axis");
}

// A layer that reads rows of `inputs` values from an input of `axes` axes.
void requireLayer(const char* kernel, int inputs, int axes, const array& weight,
                  const array* bias) {
  if (weight.ndim() != 2 || weight.shape(1) != inputs) {
    throw std::invalid_argument(std::string(kernel) +
                                ": the weight must be [outputs, x's last size]");
  }
  if (bias && !broadcastsAlongRows(*bias, weight.shape(0), axes)) {
    throw std::invalid_argument(std::string(kernel) +
                                ": the bias needs one value, or one per output, on its last axis");
  }
}

// Products this narrow, such as the eight attention gates or the narrowest
// mask heads' 16 or 32 values a frame, are too small for OpenBLAS to split well.
constexpr int smallOutputs = 64;

mx::Shape withLastSize(mx::Shape shape, int size) {
  shape.back() = size;
  return shape;
}

}  // namespace

array linear(const array& x, const array& weight, const std::optional<array>& bias,
             Activation activation) {
  std::vector<array> inputs{x, weight};
  if (bias) inputs.push_back(*bias);
  requireFloat32("linear", inputs);
  requireRows("linear", x);
  requireLayer("linear", x.shape(-1), x.ndim(), weight, bias ? &*bias : nullptr);
  if (weight.shape(0) <= smallOutputs && activation == Activation::none) {
    return smallLinear(x, weight, bias);
  }
  return array(withLastSize(x.shape(), weight.shape(0)), mx::float32,
               std::make_shared<Linear>(kernelStream(), activation), std::move(inputs));
}

array feedForward(const array& x, const array& w1, const array& b1, const array& w2) {
  requireFloat32("feedForward", {x, w1, b1, w2});
  requireRows("feedForward", x);
  requireLayer("feedForward", x.shape(-1), x.ndim(), w1, &b1);
  requireLayer("feedForward", w1.shape(0), x.ndim(), w2, nullptr);
  return array(withLastSize(x.shape(), w2.shape(0)), mx::float32,
               std::make_shared<FeedForward>(kernelStream()), {x, w1, b1, w2});
}

}  // namespace parlune::kernels
