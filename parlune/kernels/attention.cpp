#include "parlune/kernels/attention.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include <mlx/ops.h>

#include "parlune/kernels/primitive.h"
#include "parlune/kernels/thread_pool.h"
#include "parlune/kernels/vectors.h"
#include "parlune/model/constants.h"

namespace parlune::kernels {
namespace {

using mlx::core::array;

constexpr int pairCount = headDim / 2;
// Scores stay in natural units, so that they overflow where MLX's do; the
// softmax takes them to base 2 on the way into exp2.
constexpr float log2e = 1.44269504088896341f;
constexpr float ln2 = 0.693147180559945309f;
constexpr float infinity = std::numeric_limits<float>::infinity();

// One register tile serves both products of attention: broadcastTile scalars,
// each splat across a register, times rowVecs vectors that hold one query row
// per lane. It needs rowVecs * broadcastTile accumulators, rowVecs row vectors
// and the splat, so the tile follows the target's register count.
constexpr int broadcastTile = vecRegisters / 4;
constexpr int rowVecs = (vecRegisters - 1) / (broadcastTile + 1);
constexpr int tileRows = rowVecs * vecWidth;
static_assert(rowVecs * (broadcastTile + 1) + 1 <= vecRegisters && headDim % broadcastTile == 0);

// A block of query rows, a few tiles, shares one pass over the keys, taken
// blockKeys at a time between softmax updates. Scores are kept key-major, one
// query row per lane, so the softmax runs down the lanes and needs no
// reduction across them; each tile's output is kept feature-major likewise.
constexpr int blockTiles = std::max(1, 48 / tileRows);
constexpr int blockRows = blockTiles * tileRows;
constexpr int blockKeys = 128;
static_assert(blockKeys % broadcastTile == 0);

constexpr int ceilDiv(int value, int divisor) { return (value + divisor - 1) / divisor; }

constexpr int roundUp(int value, int multiple) { return ceilDiv(value, multiple) * multiple; }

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

// One thread's buffers. A sequence's queries, keys and values are rotated and
// laid out for every head at once, reading its rows of the projection in
// memory order; then the heads are attended one after another.
struct Workspace {
  explicit Workspace(const Problem& p)
      : tiles(ceilDiv(p.length, tileRows)),
        paddedKeys(roundUp(p.length, broadcastTile)),
        queryRows(allocateFloats(std::size_t(p.heads) * vecWidth * headDim)),
        queries(allocateFloats(std::size_t(p.heads) * tiles * headDim * tileRows)),
        keys(allocateFloats(std::size_t(p.heads) * paddedKeys * headDim)),
        values(allocateFloats(std::size_t(p.heads) * p.length * headDim)),
        weights(allocateFloats(blockKeys * tileRows)),
        output(allocateFloats(blockTiles * headDim * tileRows)),
        rowMax(allocateFloats(blockRows)),
        rowSum(allocateFloats(blockRows)) {}

  int tiles;       // query tiles per sequence
  int paddedKeys;  // keys per head, up to a whole broadcast tile
  FloatBuffer queryRows;  // rotated and scaled, [heads][vecWidth][64], on the way to queries
  FloatBuffer queries;    // rotated and scaled, [heads][tiles][64][tileRows], zero up to a whole vector
  FloatBuffer keys;       // rotated, [heads][paddedKeys][64], zero past the last key
  FloatBuffer values;     // [heads][length][64]
  FloatBuffer weights;    // [blockKeys][tileRows]: one tile's scores, turned into weights in place
  FloatBuffer output;     // [blockTiles][64][tileRows], not yet divided by the weight sums
  FloatBuffer rowMax;
  FloatBuffer rowSum;
};

float* tileQueries(const Workspace& w, int h, int tile) {
  return w.queries.get() + (std::size_t(h) * w.tiles + tile) * headDim * tileRows;
}

float* headKeys(const Workspace& w, int h) { return w.keys.get() + std::size_t(h) * w.paddedKeys * headDim; }

float* headValues(const Workspace& w, const Problem& p, int h) {
  return w.values.get() + std::size_t(h) * p.length * headDim;
}

using Lanes = std::make_index_sequence<vecWidth>;

template <std::size_t... Lane>
Vec swapPairs(const Vec& v, std::index_sequence<Lane...>) {
  return __builtin_shufflevector(v, v, (Lane ^ 1)...);
}

// Rows a and b of a square, on the way to its transpose: lanes with bit Step
// set in a swap with the lanes Step lower in b.
template <int Step, std::size_t... Lane>
Vec lowerHalf(const Vec& a, const Vec& b, std::index_sequence<Lane...>) {
  return __builtin_shufflevector(a, b, ((Lane & Step) ? vecWidth + Lane - Step : Lane)...);
}

template <int Step, std::size_t... Lane>
Vec upperHalf(const Vec& a, const Vec& b, std::index_sequence<Lane...>) {
  return __builtin_shufflevector(a, b, ((Lane & Step) ? vecWidth + Lane : Lane + Step)...);
}

// In place: afterwards m[c] holds, lane by lane, lane c of m[0] ... m[last].
// Each round swaps the off-diagonal Step x Step blocks of every 2 Step square.
// Inlined, so that the square stays in registers.
template <int Step = vecWidth / 2>
[[gnu::always_inline]] inline void transpose(Vec (&m)[vecWidth]) {
  for (int i = 0; i < vecWidth; ++i) {
    if (i & Step) continue;
    const Vec lower = lowerHalf<Step>(m[i], m[i + Step], Lanes{});
    m[i + Step] = upperHalf<Step>(m[i], m[i + Step], Lanes{});
    m[i] = lower;
  }
  if constexpr (Step > 1) transpose<Step / 2>(m);
}

// Traditional rotary embedding: features (2i, 2i + 1) turn by angle i of the
// position. cosines holds (cos, cos) and signedSines (-sin, sin) for each pair.
void rotate(const float* x, const float* cosines, const float* signedSines, float scale, float* rotated) {
  for (int c = 0; c < headDim; c += vecWidth) {
    const Vec v = load(x + c);
    store(rotated + c, (v * load(cosines + c) + swapPairs(v, Lanes{}) * load(signedSines + c)) * scale);
  }
}

// Moves count rows of 64 rotated queries, row-major, into vecWidth lanes of a
// query tile; lanes past count get zeros.
void transposeQueries(const float* rows, int count, float* queries) {
  for (int c = 0; c < headDim; c += vecWidth) {
    Vec m[vecWidth];
    for (int r = 0; r < vecWidth; ++r) m[r] = r < count ? load(rows + r * headDim + c) : Vec{};
    transpose(m);
    for (int d = 0; d < vecWidth; ++d) store(queries + (c + d) * tileRows, m[d]);
  }
}

// A sequence's rows of the projection come from memory rather than cache:
// asking for each a few rows ahead of its use hides part of the wait.
constexpr int prefetchRows = 2;

void prefetch(const float* data, std::size_t count) {
  for (std::size_t i = 0; i < count; i += 64 / sizeof(float)) __builtin_prefetch(data + i);
}

// Reads the sequence's rows of the projection in memory order, a vector's
// worth of rows at a time; their queries go through a small row-major buffer
// so that the transposed writes of each head stay within a few cache lines.
void prepareSequence(const Problem& p, int n, Workspace& w) {
  const std::size_t width = std::size_t(3) * p.heads * headDim;
  for (int h = 0; h < p.heads; ++h) {
    std::fill(headKeys(w, h) + p.length * headDim, headKeys(w, h) + w.paddedKeys * headDim, 0.0f);
  }
  for (int first = 0; first < p.length; first += vecWidth) {
    const int count = std::min(vecWidth, p.length - first);
    for (int r = 0; r < count; ++r) {
      const int l = first + r;
      const float* row = p.projection + (std::size_t(n) * p.length + l) * width;
      if (l + prefetchRows < p.length) prefetch(row + prefetchRows * width, width);
      const float* cosines = p.rotation + l * headDim;
      const float* signedSines = p.rotation + (p.length + l) * headDim;
      for (int h = 0; h < p.heads; ++h) {
        rotate(row + h * headDim, cosines, signedSines, attentionScale,
               w.queryRows.get() + (h * vecWidth + r) * headDim);
        rotate(row + (p.heads + h) * headDim, cosines, signedSines, 1.0f, headKeys(w, h) + l * headDim);
        std::memcpy(headValues(w, p, h) + l * headDim, row + (2 * p.heads + h) * headDim, headDim * sizeof(float));
      }
    }
    for (int h = 0; h < p.heads; ++h) {
      transposeQueries(w.queryRows.get() + h * vecWidth * headDim, count,
                       tileQueries(w, h, first / tileRows) + first % tileRows);
    }
  }
}

// GCC folds the loads of a tile's row vectors into every multiply-add that
// reads them, a load per multiply-add, and the tile then waits on loads rather
// than arithmetic. An empty asm that claims to change a vector keeps it in a
// register.
inline void keepInRegister(Vec& v) {
#if defined(__x86_64__) && !defined(__clang__)
  asm("" : "+v"(v));
#else
  (void)v;
#endif
}

// c[t] = (c[t] if Accumulate) + sum over i < depth of a[i * DepthStep + t * TileStep] * b[i],
// for t < broadcastTile, where b[i] and c[t] are the first RowVecs vectors of
// rows of a tile.
template <int RowVecs, int DepthStep, int TileStep, bool Accumulate>
void multiplyTile(const float* a, const float* b, int depth, float* c) {
  Vec acc[broadcastTile][RowVecs];
  for (int t = 0; t < broadcastTile; ++t) {
    for (int v = 0; v < RowVecs; ++v) acc[t][v] = Accumulate ? load(c + t * tileRows + v * vecWidth) : Vec{};
  }
#pragma GCC unroll 2
  for (int i = 0; i < depth; ++i) {
    Vec rows[RowVecs];
    for (int v = 0; v < RowVecs; ++v) {
      rows[v] = load(b + i * tileRows + v * vecWidth);
      keepInRegister(rows[v]);
    }
    for (int t = 0; t < broadcastTile; ++t) {
      const Vec scalar = splat(a[i * DepthStep + t * TileStep]);
      for (int v = 0; v < RowVecs; ++v) acc[t][v] += scalar * rows[v];
    }
  }
  for (int t = 0; t < broadcastTile; ++t) {
    for (int v = 0; v < RowVecs; ++v) store(c + t * tileRows + v * vecWidth, acc[t][v]);
  }
}

// a where it is larger, else b: a NaN b passes through.
inline Vec maximum(const Vec& a, const Vec& b) { return a > b ? a : b; }

// 2^x for x <= 0, as 2^n e^(f ln 2) with n = round(x) and |f| <= 1/2; exactly 0
// below -126.5 and for -inf. NaN passes through.
inline Vec exp2NonPositive(const Vec& x) {
  constexpr float roundingShift = 12582912.0f;  // 1.5 * 2^23: adding it rounds to a whole number
  const Vec clamped = maximum(splat(-127.0f), x);
  const Vec whole = (clamped + roundingShift) - roundingShift;
  return expPolynomial((clamped - whole) * ln2) * powerOfTwo(whole);
}

inline bool anyLaneDiffers(const Vec& v, float x) {
  bool differs = false;
  for (int lane = 0; lane < vecWidth; ++lane) differs |= v[lane] != x;
  return differs;
}

// Online softmax step for the vecWidth rows of one lane vector of a tile:
// folds a block of count keys into the rows' running maxima and weight sums,
// turns the scores into weights, and rescales what the rows have gathered
// where a maximum grew.
void updateRows(float* scores, int count, float* rowMax, float* rowSum, float* output) {
  Vec blockMax = splat(-infinity);
  for (int j = 0; j < count; ++j) blockMax = maximum(blockMax, load(scores + j * tileRows));
  const Vec oldMax = load(rowMax);
  const Vec newMax = maximum(oldMax, blockMax);
  // While all of a row's scores are -inf, its weights are taken against 0:
  // they are 0, not NaN, and a later finite key still counts.
  const Vec reference = newMax == splat(-infinity) ? Vec{} : newMax;
  const Vec rescale = exp2NonPositive((oldMax - reference) * log2e);
  Vec sum = load(rowSum) * rescale;
  for (int j = 0; j < count; ++j) {
    const Vec weight = exp2NonPositive((load(scores + j * tileRows) - reference) * log2e);
    store(scores + j * tileRows, weight);
    sum += weight;
  }
  store(rowMax, newMax);
  store(rowSum, sum);
  if (!anyLaneDiffers(rescale, 1.0f)) return;
  for (int d = 0; d < headDim; ++d) store(output + d * tileRows, load(output + d * tileRows) * rescale);
}

// The sigmoid as MLX computes it: e^|x| counts as infinite above 88, so the
// gate is exactly 0 or 1 out there.
float gate(float logit) {
  const float magnitude = std::fabs(logit);
  const float small = 1.0f / (1.0f + (magnitude > 88.0f ? infinity : std::exp(magnitude)));
  return logit < 0.0f ? small : 1.0f - small;
}

// Rows first ... first + rows - 1 of one tile for head h: its output divided by
// the weight sums and times the gates, transposed back to a row per position.
void writeTile(const Problem& p, int n, int h, int first, int rows, const float* output, const float* rowSum) {
  const std::size_t outWidth = std::size_t(p.heads) * headDim;
  for (int lane0 = 0; lane0 < rows; lane0 += vecWidth) {
    const int count = std::min(vecWidth, rows - lane0);
    const std::size_t position = std::size_t(n) * p.length + first + lane0;
    Vec factor{};
    for (int r = 0; r < count; ++r) factor[r] = gate(p.gateLogits[(position + r) * p.heads + h]) / rowSum[lane0 + r];
    for (int c = 0; c < headDim; c += vecWidth) {
      Vec m[vecWidth];
      for (int d = 0; d < vecWidth; ++d) m[d] = load(output + (c + d) * tileRows + lane0) * factor;
      transpose(m);
      // A whole square's worth of tests on r, so that m is indexed by constants.
      for (int r = 0; r < vecWidth; ++r) {
        if (r < count) store(p.out + (position + r) * outWidth + h * headDim + c, m[r]);
      }
    }
  }
}

// The first RowVecs vectors of rows of a query tile against a block of count
// keys: scores, then the softmax step, then the weighted values.
template <int RowVecs>
void attendKeyBlock(const float* queries, const float* keys, const float* values, int count, float* weights,
                    float* rowMax, float* rowSum, float* output) {
  for (int k = 0; k < count; k += broadcastTile) {
    multiplyTile<RowVecs, 1, headDim, false>(keys + k * headDim, queries, headDim, weights + k * tileRows);
  }
  for (int lane = 0; lane < RowVecs * vecWidth; lane += vecWidth) {
    updateRows(weights + lane, count, rowMax + lane, rowSum + lane, output + lane);
  }
  for (int d = 0; d < headDim; d += broadcastTile) {
    multiplyTile<RowVecs, headDim, 1, true>(values + d, weights, count, output + d * tileRows);
  }
}

// Indexed by the number of row vectors in use, less one: a sequence's last
// tile uses as few as its rows need.
constexpr auto keyBlockKernels = []<std::size_t... V>(std::index_sequence<V...>) {
  return std::array{attendKeyBlock<int(V) + 1>...};
}(std::make_index_sequence<rowVecs>{});

// Query block b of head h of the prepared sequence n, over all keys.
void attendQueryBlock(const Problem& p, int n, int h, int b, Workspace& w) {
  const int first = b * blockRows;
  const int rows = std::min(blockRows, p.length - first);
  const int tiles = ceilDiv(rows, tileRows);
  std::fill(w.output.get(), w.output.get() + tiles * headDim * tileRows, 0.0f);
  std::fill(w.rowMax.get(), w.rowMax.get() + tiles * tileRows, -infinity);
  std::fill(w.rowSum.get(), w.rowSum.get() + tiles * tileRows, 0.0f);
  for (int keyFirst = 0; keyFirst < p.length; keyFirst += blockKeys) {
    for (int t = 0; t < tiles; ++t) {
      const int vectors = std::min(rowVecs, ceilDiv(rows - t * tileRows, vecWidth));
      keyBlockKernels[vectors - 1](tileQueries(w, h, b * blockTiles + t), headKeys(w, h) + keyFirst * headDim,
                                   headValues(w, p, h) + keyFirst * headDim, std::min(blockKeys, p.length - keyFirst),
                                   w.weights.get(), w.rowMax.get() + t * tileRows, w.rowSum.get() + t * tileRows,
                                   w.output.get() + t * headDim * tileRows);
    }
  }
  for (int t = 0; t < tiles; ++t) {
    writeTile(p, n, h, first + t * tileRows, std::min(tileRows, rows - t * tileRows),
              w.output.get() + t * headDim * tileRows, w.rowSum.get() + t * tileRows);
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
      for (int b = blocks * split / splits; b < blocks * (split + 1) / splits; ++b) {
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
