#include "parlune/kernels/attention.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include <mlx/ops.h>

#include "parlune/kernels/primitive.h"
#include "parlune/model/constants.h"
#include "parlune/kernels/thread_pool.h"

namespace parlune::kernels {
namespace {

using mlx::core::array;

constexpr int pairCount = headDim / 2;
// Scores are kept in base-2 units, so the softmax needs exp2 alone.
constexpr float log2e = 1.44269504088896341f;

// GCC and Clang vector extension: 16 floats, lowered to one AVX-512 register,
// two AVX registers or four NEON registers, as the target allows. The tiles
// below are sized for AVX-512's 32 registers. Vectors only pass between
// functions of this file, so the ABI note for wide vectors does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef float Vec __attribute__((vector_size(64)));
typedef std::int32_t VecInt __attribute__((vector_size(64)));
constexpr int vecWidth = 16;

// Tile sizes. A block of query rows shares one pass over the keys, taken
// blockKeys at a time between softmax updates. Scores are kept key-major, one
// query row per vector lane, so the softmax runs down the lanes and needs no
// reduction across them.
constexpr int blockRows = 64;
constexpr int blockKeys = 64;
constexpr int keyGroup = 4;   // keys per score micro-kernel call
constexpr int valueRows = 4;  // query rows per value micro-kernel call
static_assert(blockRows % vecWidth == 0 && vecWidth % valueRows == 0);
static_assert(blockKeys % keyGroup == 0);

inline Vec load(const float* p) {
  Vec v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store(float* p, const Vec& v) { std::memcpy(p, &v, sizeof v); }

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
  const float* rotation;    // [2, length, 64]: cosines, signed sines
  float* out;               // [sequences, length, heads * 64]
  int sequences;
  int length;
  int heads;
};

int ceilDiv(int value, int divisor) { return (value + divisor - 1) / divisor; }

// One thread's buffers. A sequence's queries, keys and values are rotated and
// laid out for every head at once, reading its rows of the projection in
// memory order; then the heads are attended one after another.
struct Workspace {
  explicit Workspace(const Problem& p)
      : blocks(ceilDiv(p.length, blockRows)),
        paddedKeys(roundUp(p.length, keyGroup)),
        queryRows(allocateFloats(std::size_t(p.heads) * vecWidth * headDim)),
        queries(allocateFloats(std::size_t(p.heads) * blocks * headDim * blockRows)),
        keys(allocateFloats(std::size_t(p.heads) * paddedKeys * headDim)),
        values(allocateFloats(std::size_t(p.heads) * p.length * headDim)),
        scores(allocateFloats(blockKeys * blockRows)),
        output(allocateFloats(blockRows * headDim)),
        rowMax(allocateFloats(blockRows)),
        rowSum(allocateFloats(blockRows)) {}

  int blocks;      // query blocks per sequence
  int paddedKeys;  // keys per head, up to a whole key group
  FloatBuffer queryRows;  // rotated and scaled, [heads][16][64], on the way to queries
  FloatBuffer queries;  // rotated and scaled, [heads][blocks][64][blockRows], zero up to a whole vector
  FloatBuffer keys;     // rotated, [heads][paddedKeys][64], zero past the last key
  FloatBuffer values;   // [heads][length][64]
  FloatBuffer scores;   // [blockKeys][blockRows], turned into weights in place
  FloatBuffer output;   // [blockRows][64], not yet divided by the weight sums
  FloatBuffer rowMax;
  FloatBuffer rowSum;
};

// Traditional rotary embedding: features (2i, 2i + 1) turn by angle i of the
// position. cosines holds (cos, cos) and signedSines (-sin, sin) for each pair.
void rotate(const float* x, const float* cosines, const float* signedSines, float scale, float* rotated) {
  for (int c = 0; c < headDim; c += vecWidth) {
    const Vec v = load(x + c);
    const Vec swapped = __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    store(rotated + c, (v * load(cosines + c) + swapped * load(signedSines + c)) * scale);
  }
}

float* blockQueries(const Workspace& w, int h, int b) {
  return w.queries.get() + (std::size_t(h) * w.blocks + b) * headDim * blockRows;
}

float* headKeys(const Workspace& w, int h) { return w.keys.get() + std::size_t(h) * w.paddedKeys * headDim; }

float* headValues(const Workspace& w, const Problem& p, int h) {
  return w.values.get() + std::size_t(h) * p.length * headDim;
}

// In place: afterwards m[c] holds, lane by lane, lane c of m[0] ... m[15]. Two
// rounds interleave within 128-bit quarters, two more move whole quarters.
void transpose(Vec (&m)[vecWidth]) {
  Vec t[vecWidth];
  for (int i = 0; i < vecWidth; i += 2) {
    t[i] = __builtin_shufflevector(m[i], m[i + 1], 0, 16, 1, 17, 4, 20, 5, 21, 8, 24, 9, 25, 12, 28, 13, 29);
    t[i + 1] = __builtin_shufflevector(m[i], m[i + 1], 2, 18, 3, 19, 6, 22, 7, 23, 10, 26, 11, 27, 14, 30, 15, 31);
  }
  for (int i = 0; i < vecWidth; i += 4) {
    for (int j = 0; j < 2; ++j) {
      m[i + 2 * j] =
          __builtin_shufflevector(t[i + j], t[i + j + 2], 0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29);
      m[i + 2 * j + 1] =
          __builtin_shufflevector(t[i + j], t[i + j + 2], 2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31);
    }
  }
  // m[4g + c] now holds, in quarter q, column 4q + c of rows 4g ... 4g + 3.
  for (int c = 0; c < 4; ++c) {
    const Vec low0 =
        __builtin_shufflevector(m[c], m[c + 4], 0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
    const Vec high0 =
        __builtin_shufflevector(m[c], m[c + 4], 8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30, 31);
    const Vec low1 =
        __builtin_shufflevector(m[c + 8], m[c + 12], 0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
    const Vec high1 =
        __builtin_shufflevector(m[c + 8], m[c + 12], 8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30, 31);
    t[c] = __builtin_shufflevector(low0, low1, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
    t[c + 4] = __builtin_shufflevector(low0, low1, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);
    t[c + 8] = __builtin_shufflevector(high0, high1, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
    t[c + 12] = __builtin_shufflevector(high0, high1, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);
  }
  for (int i = 0; i < vecWidth; ++i) m[i] = t[i];
}

// Moves count rows of 64 rotated queries, row-major, into 16 lanes of a query
// block; lanes past count get zeros.
void transposeQueries(const float* rows, int count, float* queries) {
  for (int c = 0; c < headDim; c += vecWidth) {
    Vec m[vecWidth];
    for (int r = 0; r < vecWidth; ++r) m[r] = r < count ? load(rows + r * headDim + c) : Vec{};
    transpose(m);
    for (int d = 0; d < vecWidth; ++d) store(queries + (c + d) * blockRows, m[d]);
  }
}

// Reads the sequence's rows of the projection in memory order, a vector's
// worth of rows at a time; their queries go through a small row-major buffer
// so that the transposed writes of each head stay within a few cache lines.
void prepareSequence(const Problem& p, int n, Workspace& w) {
  // Scores come out scaled and in base-2 units.
  const float queryScale = attentionScale * log2e;
  const std::size_t width = std::size_t(3) * p.heads * headDim;
  for (int h = 0; h < p.heads; ++h) {
    std::fill(headKeys(w, h) + p.length * headDim, headKeys(w, h) + w.paddedKeys * headDim, 0.0f);
  }
  for (int first = 0; first < p.length; first += vecWidth) {
    const int count = std::min(vecWidth, p.length - first);
    for (int r = 0; r < count; ++r) {
      const int l = first + r;
      const float* row = p.projection + (std::size_t(n) * p.length + l) * width;
      const float* cosines = p.rotation + l * headDim;
      const float* signedSines = p.rotation + (p.length + l) * headDim;
      for (int h = 0; h < p.heads; ++h) {
        rotate(row + h * headDim, cosines, signedSines, queryScale, w.queryRows.get() + (h * vecWidth + r) * headDim);
        rotate(row + (p.heads + h) * headDim, cosines, signedSines, 1.0f, headKeys(w, h) + l * headDim);
        std::memcpy(headValues(w, p, h) + l * headDim, row + (2 * p.heads + h) * headDim, headDim * sizeof(float));
      }
    }
    for (int h = 0; h < p.heads; ++h) {
      transposeQueries(w.queryRows.get() + h * vecWidth * headDim, count,
                       blockQueries(w, h, first / blockRows) + first % blockRows);
    }
  }
}

// scores[k][r] = query r . key k for keyGroup keys and RowVecs * 16 query rows.
template <int RowVecs>
void scoreKeyGroup(const float* queries, const float* keys, float* scores) {
  Vec acc[keyGroup][RowVecs] = {};
  for (int d = 0; d < headDim; ++d) {
    Vec q[RowVecs];
    for (int v = 0; v < RowVecs; ++v) q[v] = load(queries + d * blockRows + v * vecWidth);
    for (int k = 0; k < keyGroup; ++k) {
      const float key = keys[k * headDim + d];
      for (int v = 0; v < RowVecs; ++v) acc[k][v] += key * q[v];
    }
  }
  for (int k = 0; k < keyGroup; ++k) {
    for (int v = 0; v < RowVecs; ++v) store(scores + k * blockRows + v * vecWidth, acc[k][v]);
  }
}

template <int RowVecs>
void scoreKeys(const float* queries, const float* keys, int keyCount, float* scores) {
  for (int k = 0; k < keyCount; k += keyGroup) {
    scoreKeyGroup<RowVecs>(queries, keys + k * headDim, scores + k * blockRows);
  }
}

// Indexed by the number of 16-row vectors in the query block, less one.
constexpr void (*scoreKernels[])(const float*, const float*, int, float*) = {scoreKeys<1>, scoreKeys<2>,
                                                                              scoreKeys<3>, scoreKeys<4>};
static_assert(std::size(scoreKernels) == blockRows / vecWidth);

// output[r] += sum over keys j < count of weights[j][r] * values[j], for
// valueRows query rows.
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
      const float weight = weights[j * blockRows + r];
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
inline Vec exp2NonPositive(const Vec& exponent) {
  constexpr float roundingShift = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
  const Vec lowest = splat(-127.0f);
  const Vec x = exponent < lowest ? lowest : exponent;  // NaN passes through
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

inline Vec maximum(const Vec& a, const Vec& b) { return a > b ? a : b; }

// Online softmax step for the 16 query rows of one lane vector: folds a block
// of count keys into the rows' running maxima and weight sums, turns the scores
// into weights, and rescales what the rows have gathered where a maximum grew.
void updateRows(float* scores, int count, float* rowMax, float* rowSum, float* output) {
  Vec blockMax = splat(-std::numeric_limits<float>::infinity());
  for (int j = 0; j < count; ++j) blockMax = maximum(blockMax, load(scores + j * blockRows));
  const Vec oldMax = load(rowMax);
  const Vec newMax = maximum(oldMax, blockMax);
  const Vec rescale = exp2NonPositive(oldMax - newMax);
  Vec sum = load(rowSum) * rescale;
  for (int j = 0; j < count; ++j) {
    const Vec weights = exp2NonPositive(load(scores + j * blockRows) - newMax);
    store(scores + j * blockRows, weights);
    sum += weights;
  }
  store(rowMax, newMax);
  store(rowSum, sum);
  for (int lane = 0; lane < vecWidth; ++lane) {
    if (rescale[lane] == 1.0f) continue;
    for (int d = 0; d < headDim; ++d) output[lane * headDim + d] *= rescale[lane];
  }
}

void attendKeyBlock(const float* queries, const float* keys, const float* values, int count, int rowVecs,
                    Workspace& w) {
  scoreKernels[rowVecs - 1](queries, keys, roundUp(count, keyGroup), w.scores.get());
  for (int v = 0; v < rowVecs; ++v) {
    const int lane = v * vecWidth;
    updateRows(w.scores.get() + lane, count, w.rowMax.get() + lane, w.rowSum.get() + lane,
               w.output.get() + lane * headDim);
  }
  for (int r = 0; r < rowVecs * vecWidth; r += valueRows) {
    accumulateValues(w.scores.get() + r, values, count, w.output.get() + r * headDim);
  }
}

// Query block b of head h of the prepared sequence n, over all keys.
void attendQueryBlock(const Problem& p, int n, int h, int b, Workspace& w) {
  const int first = b * blockRows;
  const int rows = std::min(blockRows, p.length - first);
  const int paddedRows = roundUp(rows, vecWidth);
  std::fill(w.output.get(), w.output.get() + paddedRows * headDim, 0.0f);
  std::fill(w.rowMax.get(), w.rowMax.get() + paddedRows, -std::numeric_limits<float>::infinity());
  std::fill(w.rowSum.get(), w.rowSum.get() + paddedRows, 0.0f);
  for (int keyFirst = 0; keyFirst < p.length; keyFirst += blockKeys) {
    attendKeyBlock(blockQueries(w, h, b), headKeys(w, h) + keyFirst * headDim,
                   headValues(w, p, h) + keyFirst * headDim, std::min(blockKeys, p.length - keyFirst),
                   paddedRows / vecWidth, w);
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

// Items, (sequence, share of its query blocks), are handed out one at a time.
// With few sequences their query blocks are shared out too, so that every
// thread has work; each thread then prepares the sequence for itself.
void runAttention(const Problem& p) {
  const int blocks = ceilDiv(p.length, blockRows);
  if (p.sequences == 0 || blocks == 0) return;
  const int threads = int(workerCount());
  const int splits = std::clamp(ceilDiv(4 * threads, p.sequences), 1, blocks);
  const int items = p.sequences * splits;
  const int workers = std::min(threads, items);
  // Allocated on this thread, so that running out of memory throws here and not
  // on a pool thread.
  std::vector<Workspace> workspaces;
  workspaces.reserve(workers);
  for (int t = 0; t < workers; ++t) workspaces.emplace_back(p);
  std::vector<int> prepared(workers, -1);  // the sequence each workspace holds
  parallelForEach(items, [&](std::size_t item, std::size_t worker) {
    const int n = int(item) / splits;
    const int split = int(item) % splits;
    Workspace& w = workspaces[worker];
    if (prepared[worker] != n) {
      prepareSequence(p, n, w);
      prepared[worker] = n;
    }
    for (int h = 0; h < p.heads; ++h) {
      for (int b = w.blocks * split / splits; b < w.blocks * (split + 1) / splits; ++b) {
        attendQueryBlock(p, n, h, b, w);
      }
    }
  });
}

// Rotation factors of every position, [2, L, 64]: the cosine of each feature
// pair's angle twice, then its sine negated and as is. The angles are made by
// the same operations as MLX's own CPU rotary embedding, so they agree with it
// to the bit.
array rotationTable(int length, mlx::core::Stream s) {
  using namespace mlx::core;
  const array inverseFrequencies = exp(
      multiply(arange(0.0, -pairCount, -1.0, float32, s), array(std::log(ropeBase) / pairCount, float32), s), s);
  const array angles = multiply(expand_dims(arange(double(length), float32, s), -1, s), inverseFrequencies, s);
  const array sines = sin(angles, s);
  const array signedSines = reshape(stack({negative(sines, s), sines}, -1, s), {length, headDim}, s);
  return stack({repeat(cos(angles, s), 2, -1, s), signedSines}, 0, s);
}

void checkInputs(const array& projection, const array& gateLogits) {
  const bool fits = projection.ndim() == 3 && gateLogits.ndim() == 3 &&
                    projection.dtype() == mlx::core::float32 && gateLogits.dtype() == mlx::core::float32 &&
                    gateLogits.shape(0) == projection.shape(0) && gateLogits.shape(1) == projection.shape(1) &&
                    projection.shape(2) == 3 * headDim * gateLogits.shape(2);
  if (!fits) {
    throw std::invalid_argument(
        "gatedRotaryAttention: takes a float32 projection [N, L, 3 * heads * 64] and gate logits [N, L, heads]");
  }
}

// Inputs: the projection, the gate logits and the rotation table, contiguous.
class GatedRotaryAttention : public CpuPrimitive {
 public:
  using CpuPrimitive::CpuPrimitive;

  const char* name() const override { return "GatedRotaryAttention"; }

 private:
  void run(const std::vector<array>& inputs, std::vector<array>& outputs) const override {
    const array& projection = inputs[0];
    const array& gateLogits = inputs[1];
    runAttention({projection.data<float>(), gateLogits.data<float>(), inputs[2].data<float>(),
                  outputs[0].data<float>(), projection.shape(0), projection.shape(1), gateLogits.shape(2)});
  }
};

}  // namespace

array gatedRotaryAttention(const array& projection, const array& gateLogits) {
  checkInputs(projection, gateLogits);
  const mlx::core::Stream stream = kernelStream();
  const int length = projection.shape(1);
  // The kernel reads plain row-major buffers; already contiguous inputs pass
  // through without a copy.
  return array({projection.shape(0), length, gateLogits.shape(2) * headDim}, mlx::core::float32,
               std::make_shared<GatedRotaryAttention>(stream),
               {mlx::core::contiguous(projection, false, stream), mlx::core::contiguous(gateLogits, false, stream),
                rotationTable(length, stream)});
}

}  // namespace parlune::kernels
