#include "parlune/kernels/attention.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include <mlx/allocator.h>
#include <mlx/backend/cpu/encoder.h>
#include <mlx/ops.h>

#include "parlune/kernels/thread_pool.h"

namespace parlune::kernels {
namespace {

using mlx::core::array;

constexpr int headDim = 64;
constexpr int pairCount = headDim / 2;
constexpr float ropeBase = 10000.0f;
constexpr float attentionScale = 0.125f;
// Scores are kept in base-2 units, so the softmax needs exp2 alone.
constexpr float log2e = 1.44269504088896341f;

// GCC and Clang vector extension: 16 floats, lowered to one AVX-512 register,
// two AVX registers or four NEON registers, as the target allows.
typedef float Vec __attribute__((vector_size(64)));
typedef std::int32_t VecInt __attribute__((vector_size(64)));
constexpr int vecWidth = 16;

// Tile sizes. A key panel holds the keys of one score micro-kernel call,
// feature-major; a block of query rows shares one pass over the keys, which
// are taken blockKeys at a time between softmax updates.
constexpr int panelWidth = 2 * vecWidth;
constexpr int scoreRows = 8;
constexpr int valueRows = 4;
constexpr int blockRows = 64;
constexpr int blockKeys = 128;
static_assert(blockRows % scoreRows == 0 && scoreRows % valueRows == 0);
static_assert(blockKeys % panelWidth == 0);

inline Vec load(const float* p) {
  Vec v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store(float* p, Vec v) { std::memcpy(p, &v, sizeof v); }

inline Vec splat(float x) { return Vec{} + x; }

constexpr int roundUp(int value, int multiple) { return (value + multiple - 1) / multiple * multiple; }

struct AlignedDelete {
  void operator()(float* p) const { ::operator delete(p, std::align_val_t{64}); }
};
using FloatBuffer = std::unique_ptr<float[], AlignedDelete>;

// Cache-line aligned, so that vector loads never straddle two lines.
FloatBuffer allocateFloats(std::size_t count) {
  return FloatBuffer(static_cast<float*>(::operator new(count * sizeof(float), std::align_val_t{64})));
}

struct Problem {
  const float* projection;  // [sequences, length, 3 * heads * 64]
  const float* gateLogits;  // [sequences, length, heads]
  const float* rotation;    // [length, 32, 2]: cosine, sine
  float* out;               // [sequences, length, heads * 64]
  int sequences;
  int length;
  int heads;
};

// One thread's buffers, reused for every (sequence, head) it takes.
struct Workspace {
  explicit Workspace(int length)
      : keys(allocateFloats(std::size_t(roundUp(length, panelWidth)) * headDim)),
        values(allocateFloats(std::size_t(length) * headDim)),
        queries(allocateFloats(blockRows * headDim)),
        scores(allocateFloats(blockRows * blockKeys)),
        output(allocateFloats(blockRows * headDim)),
        rowMax(allocateFloats(blockRows)),
        rowSum(allocateFloats(blockRows)) {}

  FloatBuffer keys;     // rotated, in panels [64][panelWidth], zero past the last key
  FloatBuffer values;   // [length][64]
  FloatBuffer queries;  // rotated and scaled, [blockRows][64], zero past the last row
  FloatBuffer scores;   // [blockRows][blockKeys], turned into weights in place
  FloatBuffer output;   // [blockRows][64], not yet divided by the weight sums
  FloatBuffer rowMax;
  FloatBuffer rowSum;
};

const float* headRow(const Problem& p, int group, int n, int l, int h) {
  const std::size_t width = std::size_t(3) * p.heads * headDim;
  return p.projection + (std::size_t(n) * p.length + l) * width +
         (std::size_t(group) * p.heads + h) * headDim;
}

// Traditional rotary embedding: features (2i, 2i + 1) turn by angle i of the
// position, whose cosine and sine are cosSin[2i] and cosSin[2i + 1].
void rotate(const float* x, const float* cosSin, float scale, float* rotated) {
  for (int i = 0; i < pairCount; ++i) {
    const float c = cosSin[2 * i] * scale;
    const float s = cosSin[2 * i + 1] * scale;
    rotated[2 * i] = x[2 * i] * c - x[2 * i + 1] * s;
    rotated[2 * i + 1] = x[2 * i] * s + x[2 * i + 1] * c;
  }
}

void prepareKeysAndValues(const Problem& p, int n, int h, Workspace& w) {
  const int paddedLength = roundUp(p.length, panelWidth);
  for (int l = 0; l < paddedLength; ++l) {
    float rotated[headDim] = {};
    if (l < p.length) rotate(headRow(p, 1, n, l, h), p.rotation + l * headDim, 1.0f, rotated);
    float* panel = w.keys.get() + (l / panelWidth) * (headDim * panelWidth) + l % panelWidth;
    for (int d = 0; d < headDim; ++d) panel[d * panelWidth] = rotated[d];
  }
  for (int l = 0; l < p.length; ++l) {
    std::memcpy(w.values.get() + l * headDim, headRow(p, 2, n, l, h), headDim * sizeof(float));
  }
}

void prepareQueries(const Problem& p, int n, int h, int first, int rows, Workspace& w) {
  // Scores come out scaled and in base-2 units.
  const float scale = attentionScale * log2e;
  for (int r = 0; r < rows; ++r) {
    rotate(headRow(p, 0, n, first + r, h), p.rotation + (first + r) * headDim, scale,
           w.queries.get() + r * headDim);
  }
  std::fill(w.queries.get() + rows * headDim, w.queries.get() + roundUp(rows, scoreRows) * headDim, 0.0f);
}

// scores[r][j] = queries[r] . key j, for scoreRows rows and one key panel.
void scorePanel(const float* queries, const float* panel, float* scores) {
  Vec acc[scoreRows][2] = {};
  for (int d = 0; d < headDim; ++d) {
    const Vec k0 = load(panel + d * panelWidth);
    const Vec k1 = load(panel + d * panelWidth + vecWidth);
    for (int r = 0; r < scoreRows; ++r) {
      const float q = queries[r * headDim + d];
      acc[r][0] += q * k0;
      acc[r][1] += q * k1;
    }
  }
  for (int r = 0; r < scoreRows; ++r) {
    store(scores + r * blockKeys, acc[r][0]);
    store(scores + r * blockKeys + vecWidth, acc[r][1]);
  }
}

// output[r] += sum over j < count of weights[r][j] * values[j], for valueRows rows.
void accumulateValues(const float* weights, const float* values, int count, float* output) {
  Vec acc[valueRows][headDim / vecWidth];
  for (int r = 0; r < valueRows; ++r) {
    for (int c = 0; c < headDim / vecWidth; ++c) acc[r][c] = load(output + r * headDim + c * vecWidth);
  }
  for (int j = 0; j < count; ++j) {
    const Vec v0 = load(values + j * headDim);
    const Vec v1 = load(values + j * headDim + vecWidth);
    const Vec v2 = load(values + j * headDim + 2 * vecWidth);
    const Vec v3 = load(values + j * headDim + 3 * vecWidth);
    for (int r = 0; r < valueRows; ++r) {
      const float weight = weights[r * blockKeys + j];
      acc[r][0] += weight * v0;
      acc[r][1] += weight * v1;
      acc[r][2] += weight * v2;
      acc[r][3] += weight * v3;
    }
  }
  for (int r = 0; r < valueRows; ++r) {
    for (int c = 0; c < headDim / vecWidth; ++c) store(output + r * headDim + c * vecWidth, acc[r][c]);
  }
}

// 2^x for x <= 0, to float precision; exactly 0 below -126.5 and for -inf.
inline Vec exp2NonPositive(Vec x) {
  constexpr float roundingShift = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
  const Vec lowest = splat(-127.0f);
  x = x < lowest ? lowest : x;
  const Vec shifted = x + roundingShift;
  const Vec fraction = x - (shifted - roundingShift);
  const VecInt whole = (VecInt)shifted - std::bit_cast<std::int32_t>(roundingShift);
  // 2^whole from its bits; whole = -127 gives +0.
  const Vec power = (Vec)((whole + 127) << 23);
  Vec y = splat(1.5337577e-4f);
  y = y * fraction + 1.3399860e-3f;
  y = y * fraction + 9.6185198e-3f;
  y = y * fraction + 5.5503290e-2f;
  y = y * fraction + 2.4022646e-1f;
  y = y * fraction + 6.9314718e-1f;
  y = y * fraction + 1.0f;
  return y * power;
}

// A row's block of scores is padded with -inf to a multiple of vecWidth.
float rowMaximum(const float* scores, int paddedCount) {
  Vec lanes = splat(-std::numeric_limits<float>::infinity());
  for (int j = 0; j < paddedCount; j += vecWidth) {
    const Vec s = load(scores + j);
    lanes = s > lanes ? s : lanes;
  }
  float maximum = lanes[0];
  for (int t = 1; t < vecWidth; ++t) maximum = std::max(maximum, float(lanes[t]));
  return maximum;
}

// Replaces the scores by 2^(score - maximum) and returns their sum.
float exponentiate(float* scores, int paddedCount, float maximum) {
  Vec lanes = {};
  for (int j = 0; j < paddedCount; j += vecWidth) {
    const Vec weights = exp2NonPositive(load(scores + j) - maximum);
    store(scores + j, weights);
    lanes += weights;
  }
  float sum = 0.0f;
  for (int t = 0; t < vecWidth; ++t) sum += lanes[t];
  return sum;
}

// Online softmax step for one query row: folds a block of scores into the
// running maximum and weight sum, rescaling what the row has gathered so far
// when the maximum grows.
void updateRow(float* scores, int paddedCount, float& maximum, float& sum, float* output) {
  const float blockMaximum = rowMaximum(scores, paddedCount);
  if (blockMaximum > maximum) {
    const float rescale = exp2NonPositive(splat(maximum - blockMaximum))[0];
    sum *= rescale;
    for (int d = 0; d < headDim; ++d) output[d] *= rescale;
    maximum = blockMaximum;
  }
  sum += exponentiate(scores, paddedCount, maximum);
}

void attendKeyBlock(const Problem& p, int keyFirst, int paddedRows, Workspace& w) {
  const int panelKeys = std::min(blockKeys, roundUp(p.length, panelWidth) - keyFirst);
  const int count = std::min(blockKeys, p.length - keyFirst);
  const int paddedCount = roundUp(count, vecWidth);
  for (int r = 0; r < paddedRows; r += scoreRows) {
    for (int j = 0; j < panelKeys; j += panelWidth) {
      scorePanel(w.queries.get() + r * headDim, w.keys.get() + (keyFirst + j) * headDim,
                 w.scores.get() + r * blockKeys + j);
    }
  }
  for (int r = 0; r < paddedRows; ++r) {
    float* row = w.scores.get() + r * blockKeys;
    std::fill(row + count, row + paddedCount, -std::numeric_limits<float>::infinity());
    updateRow(row, paddedCount, w.rowMax[r], w.rowSum[r], w.output.get() + r * headDim);
  }
  for (int r = 0; r < paddedRows; r += valueRows) {
    accumulateValues(w.scores.get() + r * blockKeys, w.values.get() + keyFirst * headDim, count,
                     w.output.get() + r * headDim);
  }
}

// Query rows [first, first + rows) of one sequence and head, all keys.
void attendQueryBlock(const Problem& p, int n, int h, int first, int rows, Workspace& w) {
  prepareQueries(p, n, h, first, rows, w);
  const int paddedRows = roundUp(rows, scoreRows);
  std::fill(w.output.get(), w.output.get() + paddedRows * headDim, 0.0f);
  std::fill(w.rowMax.get(), w.rowMax.get() + paddedRows, -std::numeric_limits<float>::infinity());
  std::fill(w.rowSum.get(), w.rowSum.get() + paddedRows, 0.0f);
  for (int keyFirst = 0; keyFirst < p.length; keyFirst += blockKeys) {
    attendKeyBlock(p, keyFirst, paddedRows, w);
  }
  const std::size_t outWidth = std::size_t(p.heads) * headDim;
  for (int r = 0; r < rows; ++r) {
    const std::size_t position = std::size_t(n) * p.length + first + r;
    const float gate = 1.0f / (1.0f + std::exp(-p.gateLogits[position * p.heads + h]));
    const float factor = gate / w.rowSum[r];
    float* target = p.out + position * outWidth + h * headDim;
    for (int d = 0; d < headDim; ++d) target[d] = w.output[r * headDim + d] * factor;
  }
}

int ceilDiv(int value, int divisor) { return (value + divisor - 1) / divisor; }

// Work items are (sequence, head, share of the query blocks). Consecutive
// items share a sequence and head, so a thread rotates its keys once for them.
void runAttention(const Problem& p) {
  const int pairs = p.sequences * p.heads;
  const int blocks = ceilDiv(p.length, blockRows);
  if (pairs == 0 || blocks == 0) return;
  // Few sequences: split each one's queries too, so that every thread has work.
  const int splits = std::clamp(ceilDiv(int(4 * workerCount()), pairs), 1, blocks);
  parallelFor(std::size_t(pairs) * splits, 1, [&](std::size_t begin, std::size_t end) {
    Workspace w(p.length);
    int prepared = -1;
    for (std::size_t item = begin; item < end; ++item) {
      const int pair = int(item / splits);
      const int split = int(item % splits);
      const int n = pair / p.heads;
      const int h = pair % p.heads;
      if (pair != prepared) {
        prepareKeysAndValues(p, n, h, w);
        prepared = pair;
      }
      for (int b = blocks * split / splits; b < blocks * (split + 1) / splits; ++b) {
        const int first = b * blockRows;
        attendQueryBlock(p, n, h, first, std::min(blockRows, p.length - first), w);
      }
    }
  });
}

// Cosine and sine of each position's rotary angle per feature pair, [L, 32, 2],
// made by the same operations as MLX's own CPU rotary embedding so that the
// angles agree with it to the bit.
array rotationTable(int length, mlx::core::Stream s) {
  using namespace mlx::core;
  const array inverseFrequencies = exp(
      multiply(arange(0.0, -pairCount, -1.0, float32, s), array(std::log(ropeBase) / pairCount, float32), s), s);
  const array angles = multiply(expand_dims(arange(double(length), float32, s), -1, s), inverseFrequencies, s);
  return stack({cos(angles, s), sin(angles, s)}, -1, s);
}

void checkInputs(const array& projection, const array& gateLogits) {
  const bool fits = projection.ndim() == 3 && gateLogits.ndim() == 3 &&
                    projection.dtype() == mlx::core::float32 && gateLogits.dtype() == mlx::core::float32 &&
                    gateLogits.shape(0) == projection.shape(0) && gateLogits.shape(1) == projection.shape(1) &&
                    projection.shape(2) == 3 * headDim * gateLogits.shape(2);
  if (!fits) {
    throw std::invalid_argument(
        "[gatedRotaryAttention] Expected float32 projection [N, L, 3 * heads * 64] and gate logits [N, L, heads].");
  }
}

}  // namespace

void GatedRotaryAttention::eval_cpu(const std::vector<array>& inputs, array& out) {
  const array& projection = inputs[0];
  const array& gateLogits = inputs[1];
  const array& rotation = inputs[2];
  out.set_data(mlx::core::allocator::malloc(out.nbytes()));
  const Problem problem{projection.data<float>(), gateLogits.data<float>(), rotation.data<float>(),
                        out.data<float>(),        projection.shape(0),     projection.shape(1),
                        gateLogits.shape(2)};
  auto& encoder = mlx::core::cpu::get_command_encoder(stream());
  for (const array& input : inputs) encoder.set_input_array(input);
  encoder.set_output_array(out);
  encoder.dispatch([problem] { runAttention(problem); });
}

void GatedRotaryAttention::eval_gpu(const std::vector<array>&, array&) {
  throw std::runtime_error("[GatedRotaryAttention] No GPU implementation.");
}

std::vector<mlx::core::Shape> GatedRotaryAttention::output_shapes(const std::vector<array>& inputs) {
  return {{inputs[0].shape(0), inputs[0].shape(1), inputs[1].shape(2) * headDim}};
}

array gatedRotaryAttention(const array& projection, const array& gateLogits, mlx::core::StreamOrDevice s) {
  checkInputs(projection, gateLogits);
  const mlx::core::Stream stream = mlx::core::to_stream(s);
  const int length = projection.shape(1);
  // The kernel reads plain row-major buffers; already contiguous inputs pass
  // through without a copy.
  return array({projection.shape(0), length, gateLogits.shape(2) * headDim}, mlx::core::float32,
               std::make_shared<GatedRotaryAttention>(stream),
               {mlx::core::contiguous(projection, false, stream), mlx::core::contiguous(gateLogits, false, stream),
                rotationTable(length, stream)});
}

}  // namespace parlune::kernels
