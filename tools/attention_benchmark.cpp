// Times the fused CPU attention kernel on the two block shapes of a request and
// sets it beside MLX's unfused attention and OpenBLAS matrix products of the
// same sizes. Timings on a shared machine are noisy: each figure is a median.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "parlune/kernels/attention.h"
#include "parlune/kernels/thread_pool.h"

#if defined(__linux__) && __has_include(<cblas.h>)
#include <cblas.h>
// Set only on Linux when cblas.h is found, and it turns on every sgemm comparison below.
#define HAVE_CBLAS 1
#endif

namespace {

namespace mx = mlx::core;

// Together these fix every shape: a projection row holds 3 x 8 x 64 = 1536 values, and the
// attention scale 0.125 is 1/sqrt(64).
constexpr int heads = 8;
constexpr int headDim = 64;

// Returns the element at index size/2 of the sorted times, which is the upper middle when the
// count is even; it needs at least one repeat, and main clamps repeats to at least 1.
double medianSeconds(int repeats, const std::function<void()>& run) {
  std::vector<double> seconds;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  return seconds[seconds.size() / 2];
}

// Both products of attention: scores and weighted values.
double attentionFlops(int n, int length) { return 4.0 * n * heads * double(length) * length * headDim; }

double gflops(double flops, double seconds) { return flops / seconds * 1e-9; }

double timeKernel(const char* label, int n, int length, int repeats) {
  // The inputs have one row of width 1536 and one gate logit per head for each of the N x L
  // positions.
  const mx::array projection = mx::random::normal({n, length, 3 * heads * headDim});
  const mx::array gateLogits = mx::random::normal({n, length, heads});
  // MLX is lazy, so the inputs are evaluated here to keep random generation out of the timing.
  mx::eval(projection, gateLogits);
  const double seconds = medianSeconds(
      repeats, [&] { mx::eval(parlune::kernels::gatedRotaryAttention(projection, gateLogits)); });
  // For the time block, 4 x 62 x 8 x 1101² x 64 is about 153.9 GFLOP; for the freq block it is
  // about 8.7 GFLOP.
  const double rate = gflops(attentionFlops(n, length), seconds);
  std::printf("%s (N=%d, L=%d): kernel %.4f s, %.1f GFLOP/s (median of %d)\n", label, n, length, seconds, rate,
              repeats);
  return rate;
}

// MLX's own scaled_dot_product_attention on the CPU, attention alone (no
// rotary embedding, no gate), at a reduced N and scaled up to the full one.
void timeUnfused(const char* label, int n, int fullN, int length) {
  const mx::array q = mx::random::normal({n, heads, length, headDim});
  const mx::array k = mx::random::normal({n, heads, length, headDim});
  const mx::array v = mx::random::normal({n, heads, length, headDim});
  mx::eval(q, k, v);
  // Timed only once because the unfused path is slow.
  const double seconds =
      medianSeconds(1, [&] { mx::eval(mx::fast::scaled_dot_product_attention(q, k, v, 0.125f, "")); });
  // Scales linearly with N, by 15.5 for 4 of 62 and by about 8.6 for 128 of 1101; the GFLOP/s
  // figure uses the reduced N and the unscaled time, so the two agree.
  const double scaled = seconds * fullN / n;
  std::printf("%s: MLX scaled_dot_product_attention, once at N=%d: %.3f s, scaled to N=%d: %.2f s, %.1f GFLOP/s\n",
              label, n, seconds, fullN, scaled, gflops(attentionFlops(n, length), seconds));
}

#ifdef HAVE_CBLAS
// count products [length x 64] x [64 x length], as the score step of attention.
void scoreProduct(const std::vector<float>& a, const std::vector<float>& b, std::vector<float>& c, int length) {
  // Computes C = A · Bᵀ in row-major layout, with B stored as length x 64 and transposed by BLAS,
  // which gives C as length x length with leading dimensions 64, 64 and length.
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, length, length, headDim, 1.0f, a.data(), headDim, b.data(),
              headDim, 0.0f, c.data(), length);
}

double timeProducts(int count, int length, int repeats) {
  // The inputs are filled with constants because their values do not affect the timing.
  const std::vector<float> a(std::size_t(length) * headDim, 0.5f);
  const std::vector<float> b(std::size_t(length) * headDim, 0.25f);
  const double flops = 2.0 * count * double(length) * length * headDim;

  // One output buffer is reused for all serial products, since beta 0 overwrites it each time.
  std::vector<float> c(std::size_t(length) * length);
  const double serial = medianSeconds(repeats, [&] {
    for (int i = 0; i < count; ++i) scoreProduct(a, b, c, length);
  });
  std::printf("OpenBLAS sgemm [%dx64]x[64x%d] x %d, one after another, BLAS threads: %.4f s, %.1f GFLOP/s\n",
              length, length, count, serial, gflops(flops, serial));
  double best = gflops(flops, serial);

#ifdef OPENBLAS_VERSION
  // Saves the BLAS thread count and drops it to one, so that the pool's threads each run a
  // single-threaded product, then restores it after timing.
  const int blasThreads = openblas_get_num_threads();
  openblas_set_num_threads(1);
  const double pooled = medianSeconds(repeats, [&] {
    parlune::kernels::parallelFor(count, 1, [&](std::size_t begin, std::size_t end) {
      // Each range gets its own output buffer, so that concurrent products never write to the same
      // memory.
      std::vector<float> own(std::size_t(length) * length);
      for (std::size_t i = begin; i < end; ++i) scoreProduct(a, b, own, length);
    });
  });
  openblas_set_num_threads(blasThreads);
  std::printf("OpenBLAS sgemm [%dx64]x[64x%d] x %d, one product per pool thread: %.4f s, %.1f GFLOP/s\n", length,
              length, count, pooled, gflops(flops, pooled));
  best = std::max(best, gflops(flops, pooled));
#endif
  return best;
}

// A large square product, for the most this machine's BLAS reaches.
void timeSquareProduct(int size, int repeats) {
  const std::vector<float> a(std::size_t(size) * size, 0.5f);
  std::vector<float> c(std::size_t(size) * size);
  // Multiplies a by itself; at size 2048 that is 2 x 2048³, about 17.2 GFLOP.
  const double seconds = medianSeconds(repeats, [&] {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, size, size, size, 1.0f, a.data(), size, a.data(), size,
                0.0f, c.data(), size);
  });
  std::printf("OpenBLAS sgemm %dx%dx%d, BLAS threads: %.4f s, %.1f GFLOP/s\n", size, size, size, seconds,
              gflops(2.0 * size * double(size) * size, seconds));
}
#endif

void printHelp() {
  std::printf(
      "usage: attention_benchmark [--repeats R]\n"
      "Times the fused attention kernel for a time block (N=62, L=1101) and a freq block\n"
      "(N=1101, L=62), MLX's unfused attention once at a reduced N, OpenBLAS products\n"
      "of both blocks' score shapes and one large square product; prints medians of R runs\n"
      "(default 7) and GFLOP/s.\n");
}

}  // namespace

int main(int argc, char** argv) {
  int repeats = 7;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--repeats") == 0 && i + 1 < argc) {
      // A value that is not a number reads as 0 and is clamped to one repeat.
      repeats = std::max(1, std::atoi(argv[++i]));
    } else {
      // Any other argument, or --repeats with no value after it, prints the help text and exits
      // with 0 only for --help and 2 otherwise.
      printHelp();
      return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
    }
  }
  std::printf("pool threads: %zu\n", parlune::kernels::workerCount());
  // The two blocks swap their N and L, so they do the same projection work with very different
  // attention lengths.
  const double timeRate = timeKernel("time block", 62, 1101, repeats);
  const double freqRate = timeKernel("freq block", 1101, 62, repeats);
  timeUnfused("time block", 4, 62, 1101);
  timeUnfused("freq block", 128, 1101, 62);
#ifdef HAVE_CBLAS
  // Runs one score product per sequence and head: 496 of length 1101, then 8808 of length 62.
  const double timeBlasRate = timeProducts(62 * heads, 1101, repeats);
  // A ratio above 1 means BLAS reached a higher rate on the score product alone than the fused
  // kernel did.
  std::printf("time block: best sgemm rate / kernel rate = %.2f\n", timeBlasRate / timeRate);
  const double freqBlasRate = timeProducts(1101 * heads, 62, repeats);
  std::printf("freq block: best sgemm rate / kernel rate = %.2f\n", freqBlasRate / freqRate);
  timeSquareProduct(2048, repeats);
#else
  std::printf("no CBLAS here: sgemm comparison skipped\n");
#endif
  return 0;
}
