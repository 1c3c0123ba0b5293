// Times the mask network on one full-size chunk with a synthetic checkpoint,
// against the pass's matrix products alone and against the plain MLX path,
// then the x86-64-v3 build of this program beside this one.

#ifdef __APPLE__
#include <sys/resource.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <mlx/io.h>
#include <mlx/memory.h>
#include <mlx/ops.h>
#include <mlx/random.h>
#include <mlx/transforms.h>
#include <mlx/version.h>

#include "parlune/kernels/linear.h"
#include "parlune/kernels/memory_budget.h"
#include "parlune/kernels/seam.h"
#include "parlune/kernels/thread_pool.h"
#include "parlune/model/bands.h"
#include "parlune/model/constants.h"
#include "parlune/model/fused_network.h"
#include "parlune/model/loader.h"
#include "parlune/model/network.h"
#include "tools/checkpoint/synthetic_weights.h"
#include "tools/machine/cpu.h"
#include "tools/machine/process.h"

namespace mx = mlx::core;
namespace fs = std::filesystem;
using parlune::array;
using parlune::Model;

namespace {

constexpr int fullHidden = 1536;
constexpr int chunkFrames = 1101;
constexpr int chunkValues = 4100;
constexpr int layerPairsPerPass = 8;
constexpr int estimatorsPerPass = 3;

// The other kernel build, whose programs carry its name as a suffix.
constexpr const char* variantBuild = "x86-64-v3";

// The lines that carry a run's figures, read back from the variant's output.
constexpr const char* secondsLabel = "seconds per chunk: ";
constexpr const char* floorLabel = "matrix products alone: ";

constexpr const char* usage =
    "usage: benchmark [--checkpoint PATH] [--runs N] [--slice] [--plain-whole] [--no-plain]\n"
    "  Times forward passes of the mask network on one random [1, 1101, 4100]\n"
    "  chunk, then the pass's matrix products alone: the same shapes through the\n"
    "  pass's own linear layer (on the CPU, the kernels' blocks of rows on\n"
    "  OpenBLAS), then the plain MLX path that the CPU kernels replace.\n"
    "  The header gives the CPU model and whether it has AVX-512, the machine's\n"
    "  cores (hardware threads) and the kernels' threads (their pool follows the\n"
    "  process's CPU affinity and quota).\n"
    "  Last, the native build runs its x86-64-v3 build (benchmark-x86-64-v3 in\n"
    "  its own folder, made on x86-64 Linux) with the same --runs and --slice and\n"
    "  with --no-plain, when the CPU runs it, and prints both builds' seconds per\n"
    "  chunk, matrix products alone and their ratio side by side.\n"
    "  --checkpoint PATH  synthetic checkpoint, H = M = 1536, written there on\n"
    "                     first use (default: the repository's .cache folder)\n"
    "  --runs N           timed passes, the median is reported (default 3)\n"
    "  --slice            time the band split, one layer pair and one mask\n"
    "                     estimator separately and scale them to the whole\n"
    "                     network (x1, x8, x3)\n"
    "  --plain-whole      time one whole pass of the plain path (about ten\n"
    "                     minutes on eight cores) instead of its slices scaled up\n"
    "  --no-plain         leave the plain path out\n"
    "  --help             print this text\n";

struct Options {
  fs::path checkpoint;
  int runs = 3;
  bool slice = false;
  bool plainWhole = false;
  bool plain = true;
};

fs::path defaultCheckpoint() {
  return fs::path(__FILE__).parent_path().parent_path() / ".cache" /
         "benchmark-h1536-m1536.safetensors";
}

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "benchmark: %s\n%s", message.c_str(), usage);
  std::exit(2);
}

Options parseOptions(int argc, char** argv) {
  Options options{defaultCheckpoint()};
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--help") {
      std::fputs(usage, stdout);
      std::exit(0);
    } else if (flag == "--slice") {
      options.slice = true;
    } else if (flag == "--plain-whole") {
      options.plainWhole = true;
    } else if (flag == "--no-plain") {
      options.plain = false;
    } else if ((flag == "--checkpoint" || flag == "--runs") && i + 1 < argc) {
      std::string value = argv[++i];
      if (flag == "--checkpoint") {
        options.checkpoint = value;
      } else {
        options.runs = std::atoi(value.c_str());
        if (options.runs < 1) {
          fail("--runs needs a positive count");
        }
      }
    } else {
      fail("unknown option or missing value: " + flag);
    }
  }
  return options;
}

parlune::WeightMap openCheckpoint(const fs::path& path) {
  if (!fs::exists(path)) {
    std::printf("writing synthetic checkpoint %s\n", path.c_str());
    std::fflush(stdout);
    if (path.has_parent_path()) {
      fs::create_directories(path.parent_path());
    }
    mx::save_safetensors(path.string(),
                         parlune::syntheticWeights(fullHidden, fullHidden, /*seed=*/1));
  }
  auto weights = mx::load_safetensors(path.string()).first;
  return parlune::WeightMap(weights.begin(), weights.end());
}

void evalWeights(const Model& model) {
  std::vector<array> all{model.finalNorm};
  for (const auto& band : model.bands) {
    all.insert(all.end(), {band.gamma, band.weight, band.bias});
  }
  for (const auto& pair : model.layers) {
    for (const auto* block : {&pair.time, &pair.freq}) {
      const auto& a = block->attention;
      const auto& f = block->feedForward;
      all.insert(all.end(), {a.gamma, a.qkv, a.gates, a.gatesBias, a.out, f.gamma, f.w1, f.b1,
                             f.w2, f.b2});
    }
  }
  for (const auto& heads : model.maskEstimators) {
    for (const auto& head : heads) {
      all.insert(all.end(), {head.w1, head.b1, head.w2, head.b2});
    }
  }
  mx::eval(all);
}

// Matrix products and attention's two L x L products of one block over
// `sequences` sequences of `length` positions, as multiply-adds times two.
double blockFlops(const parlune::Transformer& block, double sequences, double length) {
  const auto& a = block.attention;
  double tokens = sequences * length;
  double d = parlune::modelDim;
  double hidden = block.feedForward.w1.shape(0);
  double projections = d * (a.qkv.shape(0) + a.gates.shape(0)) + a.out.shape(1) * d +
                       2 * d * hidden;
  double attention = 2 * sequences * parlune::headCount * length * length * parlune::headDim;
  return 2 * tokens * projections + 2 * attention;
}

double forwardFlops(const Model& model, double frames) {
  double bands = model.bands.size();
  double values = 0;
  for (int width : parlune::bandWidths()) {
    values += 4.0 * width;
  }
  double flops = 2 * frames * values * parlune::modelDim;
  for (const auto& pair : model.layers) {
    flops += blockFlops(pair.time, bands, frames) + blockFlops(pair.freq, frames, bands);
  }
  for (const auto& heads : model.maskEstimators) {
    for (const auto& head : heads) {
      flops += 2 * frames * head.w1.shape(0) * (head.w1.shape(1) + head.w2.shape(0));
    }
  }
  return flops;
}

double timedEval(const std::function<array()>& stage, array* result = nullptr) {
  auto start = std::chrono::steady_clock::now();
  auto out = stage();
  mx::eval(out);
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (result) {
    *result = out;
  }
  return elapsed.count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  auto n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double timeFullPasses(const Model& model, const array& chunk, int runs) {
  evalWeights(model);  // not yet resident for the plain path's whole pass after --slice
  std::vector<double> seconds;
  for (int run = 0; run < runs; ++run) {
    seconds.push_back(timedEval([&] {
      return parlune::runModel(chunk, model.bands, model.layers, model.finalNorm,
                               model.maskEstimators);
    }));
    std::printf("  pass %d: %.2f s\n", run + 1, seconds.back());
    std::fflush(stdout);
  }
  return median(seconds);
}

// The model cut to the band split, its first layer pair and first estimator.
Model sliceOf(const Model& full) {
  return {full.bands, {full.layers.front()}, full.finalNorm, {full.maskEstimators.front()}};
}

// A slice's three stages as the path in use composes them, each taking the
// previous one's output. On the kernel path the pair's stage also carries the
// first block's norm and the final norm, a small part of its time.
struct SliceStages {
  std::function<array(const array&)> split;
  std::function<array(const array&)> pair;
  std::function<array(const array&)> estimator;
};

SliceStages sliceStages(const Model& slice) {
  if (parlune::kernels::useCpuKernels()) {
    return {[&](const array& chunk) { return parlune::fusedBandSplit(chunk, slice.bands); },
            [&](const array& z) {
              return parlune::fusedTransform(z, slice.layers, slice.finalNorm);
            },
            [&](const array& h) { return parlune::fusedMasks(h, slice.maskEstimators); }};
  }
  return {[&](const array& chunk) { return parlune::projectBands(chunk, slice.bands); },
          [&](const array& z) { return parlune::applyLayerPair(z, slice.layers.front()); },
          [&](const array& z) {
            return parlune::estimateMask(slice.maskEstimators.front(),
                                         parlune::rmsNorm(z, slice.finalNorm));
          }};
}

// Each stage of an evaluated slice timed on the previous stage's evaluated output.
double timeScaledSlice(const Model& slice, const array& chunk, int runs) {
  auto stages = sliceStages(slice);
  std::vector<double> split, pair, estimator;
  for (int run = 0; run < runs; ++run) {
    array z = chunk;
    array paired = chunk;
    split.push_back(timedEval([&] { return stages.split(chunk); }, &z));
    pair.push_back(timedEval([&] { return stages.pair(z); }, &paired));
    estimator.push_back(timedEval([&] { return stages.estimator(paired); }));
    std::printf("  run %d: band split %.3f s, layer pair %.3f s, estimator %.3f s\n", run + 1,
                split.back(), pair.back(), estimator.back());
    std::fflush(stdout);
  }
  std::printf("medians: band split %.3f s, layer pair %.3f s, estimator %.3f s\n",
              median(split), median(pair), median(estimator));
  return median(split) + layerPairsPerPass * median(pair) +
         estimatorsPerPass * median(estimator);
}

// One shape of matrix product in the pass: a [rows, inner] array times the
// transpose of a [columns, inner] one, which is how the network uses its
// stored weights.
struct Product {
  int rows;
  int inner;
  int columns;
};

// The pass's products with weights (band split, projections, feed-forward,
// mask heads), by shape, with their counts.
std::map<std::tuple<int, int, int>, int> weightProducts(const Model& model, int frames) {
  std::map<std::tuple<int, int, int>, int> counts;
  auto add = [&](Product p) { ++counts[{p.rows, p.inner, p.columns}]; };
  const int bands = static_cast<int>(model.bands.size());
  const int d = parlune::modelDim;
  for (int j = 0; j < bands; ++j) {
    add({frames, 4 * parlune::bandWidths()[j], d});
  }
  const int tokens = bands * frames;
  for (const auto& pair : model.layers) {
    for (const auto* block : {&pair.time, &pair.freq}) {
      const auto& a = block->attention;
      const auto& f = block->feedForward;
      add({tokens, d, a.qkv.shape(0)});
      add({tokens, d, a.gates.shape(0)});
      add({tokens, a.out.shape(1), d});
      add({tokens, d, f.w1.shape(0)});
      add({tokens, f.w2.shape(1), d});
    }
  }
  for (const auto& heads : model.maskEstimators) {
    for (const auto& head : heads) {
      add({frames, head.w1.shape(1), head.w1.shape(0)});
      add({frames, head.w2.shape(1), head.w2.shape(0)});
    }
  }
  return counts;
}

// Attention's own products, queries x keys and weights x values, for every
// sequence and head of the pass.
double attentionFlops(const Model& model, int frames) {
  const double bands = static_cast<double>(model.bands.size());
  auto products = [](double sequences, double length) {
    return 2 * 2 * sequences * parlune::headCount * length * length * parlune::headDim;
  };
  return model.layers.size() * (products(bands, frames) + products(frames, bands));
}

// Seconds for one product of this shape: the median of `runs` after one
// untimed run, so that its output reuses a buffer as the pass's products do.
double timeProduct(const Product& p, int runs) {
  auto a = mx::random::normal({p.rows, p.inner}, mx::float32, 0.0f, 1.0f, mx::random::key(1));
  auto b = mx::random::normal({p.columns, p.inner}, mx::float32, 0.0f, 1.0f, mx::random::key(2));
  mx::eval(a, b);
  auto product = [&] {
    return parlune::kernels::useCpuKernels() ? parlune::kernels::linear(a, b)
                                             : parlune::linear(a, b);
  };
  timedEval(product);
  std::vector<double> seconds;
  for (int run = 0; run < runs; ++run) {
    seconds.push_back(timedEval(product));
  }
  return median(seconds);
}

// What the pass's matrix products alone cost. The products with weights are
// timed shape by shape through the linear layer the pass records (on the CPU,
// the kernels' blocks of rows side by side on single-threaded OpenBLAS). Attention's
// products, tens of thousands of [L, 64] x [64, L] and [L, L] x [L, 64]
// products per block, are not a shape OpenBLAS does well; they are counted
// at the best rate any weight product reached, a bound no kernel beats.
double matmulFloor(const Model& model, int runs) {
  double weightSeconds = 0;
  double weightFlops = 0;
  double bestRate = 0;
  for (const auto& [key, count] : weightProducts(model, chunkFrames)) {
    auto [rows, inner, columns] = key;
    double flops = 2.0 * rows * inner * columns;
    double seconds = timeProduct({rows, inner, columns}, runs);
    weightSeconds += count * seconds;
    weightFlops += count * flops;
    bestRate = std::max(bestRate, flops / seconds);
  }
  double attentionSeconds = attentionFlops(model, chunkFrames) / bestRate;
  std::printf("products with weights: %.2f s per chunk (%.1f GFLOP at %.1f GFLOP/s, each shape the "
              "median of %d runs through the pass's linear layer, times its count)\n",
              weightSeconds, weightFlops / 1e9, weightFlops / 1e9 / weightSeconds, runs);
  std::printf("attention's products: %.2f s per chunk (%.1f GFLOP at the best rate measured, "
              "%.1f GFLOP/s)\n",
              attentionSeconds, attentionFlops(model, chunkFrames) / 1e9, bestRate / 1e9);
  std::printf("%s%.2f s per chunk\n", floorLabel, weightSeconds + attentionSeconds);
  return weightSeconds + attentionSeconds;
}

double timePlainPath(const Model& model, const array& chunk, bool whole) {
  parlune::kernels::ScopedPlainPath plain;
  std::printf("plain MLX path (the CPU kernels switched off):\n");
  std::fflush(stdout);
  double seconds =
      whole ? timeFullPasses(model, chunk, 1) : timeScaledSlice(sliceOf(model), chunk, 1);
  std::printf("plain MLX path: %.1f s per chunk (%s)\n", seconds,
              whole ? "one whole pass"
                    : "one run of the band split, one layer pair and one estimator, scaled "
                      "x1, x8, x3");
  return seconds;
}

// On Linux, the high-water mark of this program's own memory map: a
// program's ru_maxrss also counts its parent's peak up to the exec.
double peakResidentMiB() {
#ifdef __APPLE__
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / (1024.0 * 1024.0);  // bytes
#else
  // /proc/self/status: "VmHWM:    1234 kB"
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) {
      return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
  }
  return 0;
#endif
}

// This build's figures for the CPU kernel path.
struct Figures {
  double seconds;  // a chunk's forward pass
  double floor;    // its matrix products alone
};

void printCpu() {
  std::printf("CPU: %s, AVX-512: %s\n", parlune::cpuModel().c_str(),
              parlune::cpuHasAvx512() ? "yes" : "no");
}

void printHeader(const Model& model, const Options& options) {
  bool gpu = mx::default_device() == mx::Device::gpu;
  std::printf("MLX %s, device %s\n", mx::version(), gpu ? "gpu" : "cpu");
  printCpu();
  std::printf("%u cores (hardware threads), %zu kernel threads (the kernels' pool, after CPU "
              "affinity and quota)\n",
              std::thread::hardware_concurrency(), parlune::kernels::workerCount());
  std::printf("checkpoint %s (H = %d, M = %d)\n", options.checkpoint.c_str(),
              model.layers.front().time.feedForward.w1.shape(0),
              model.maskEstimators.front().front().w1.shape(0));
  std::printf("chunk [1, %d, %d], %d run(s), %s path\n", chunkFrames, chunkValues, options.runs,
              parlune::kernels::useCpuKernels() ? "CPU kernel" : "plain MLX");
  std::fflush(stdout);
}

// The forward pass (of `timed`: the whole model, or its slice) and the
// matrix-product floor, printed as they come.
Figures timeThisBuild(const Model& model, const Model& timed, const array& chunk,
                      const Options& options) {
  double seconds = options.slice ? timeScaledSlice(timed, chunk, options.runs)
                                 : timeFullPasses(timed, chunk, options.runs);
  const char* scaled = options.slice ? " (scaled)" : "";
  const char* reduced = options.slice ? " (reduced model)" : "";
  double flops = forwardFlops(model, chunkFrames);
  const char* label = options.slice ? "scaled from one layer pair and one estimator (x1 band "
                                      "split, x8 layer pair, x3 estimator)"
                                    : "measured, whole network";
  std::printf("%s%.2f (median, %s)\n", secondsLabel, seconds, label);
  std::printf("operations per chunk: %.1f GFLOP (matrix products and attention)\n", flops / 1e9);
  std::printf("achieved: %.1f GFLOP/s%s\n", flops / 1e9 / seconds, scaled);
  std::printf("MLX peak memory: %.1f MiB%s\n", mx::get_peak_memory() / (1024.0 * 1024.0),
              reduced);
  std::printf("peak resident memory: %.1f MiB%s\n", peakResidentMiB(), reduced);
  std::fflush(stdout);

  double floor = matmulFloor(model, options.runs);
  std::printf("forward / matrix products alone: %.2fx%s\n", seconds / floor, scaled);
  std::fflush(stdout);
  return {seconds, floor};
}

// The number after `label` when `line` starts with it.
std::optional<double> figureAfter(const std::string& line, const char* label) {
  if (!line.starts_with(label)) {
    return std::nullopt;
  }
  return std::strtod(line.c_str() + std::strlen(label), nullptr);
}

// Runs the x86-64-v3 build of this program (NAME-x86-64-v3 beside it) on
// the CPU kernel path with the same options, its output indented under this
// one's, and reads its figures back. Nothing when this program is that build,
// or that build is missing or cannot run here.
std::optional<Figures> timeVariant(const Options& options) {
  const std::string suffix = std::string("-") + variantBuild;
  auto self = parlune::ownExecutable();
  if (self && self->filename().string().ends_with(suffix)) {
    return std::nullopt;
  }
  auto sibling = self ? fs::path(self->string() + suffix) : fs::path();
  if (!self || !fs::exists(sibling)) {
    std::printf("\nno %s build of this program here (it is made on x86-64 Linux, by compilers "
                "that take -march=%s)\n",
                variantBuild, variantBuild);
    return std::nullopt;
  }
  if (!parlune::cpuRunsX86_64V3()) {
    std::printf("\nthis CPU cannot run %s (it lacks AVX2, FMA or BMI2)\n", sibling.c_str());
    return std::nullopt;
  }
  std::vector<std::string> arguments{"--no-plain", "--runs", std::to_string(options.runs),
                                     "--checkpoint", options.checkpoint.string()};
  if (options.slice) {
    arguments.push_back("--slice");
  }
  std::printf("\n%s build, %s:\n", variantBuild, sibling.c_str());
  std::optional<double> seconds, floor;
  parlune::runReadingLines(sibling, arguments, [&](const std::string& line) {
    std::printf("  %s\n", line.c_str());
    std::fflush(stdout);
    seconds = seconds ? seconds : figureAfter(line, secondsLabel);
    floor = floor ? floor : figureAfter(line, floorLabel);
  });
  if (!seconds || !floor) {
    throw std::runtime_error(sibling.filename().string() + " printed no figures");
  }
  return Figures{*seconds, *floor};
}

void printSideBySide(const Figures& native, const Figures& variant, bool slice) {
  const char* scaled = slice ? ", scaled from slices" : "";
  std::printf("\nboth builds, CPU kernel path%s:\n", scaled);
  std::printf("  %-38s %10s %10s\n", "", "native", variantBuild);
  std::printf("  %-38s %10.2f %10.2f\n", "seconds per chunk", native.seconds, variant.seconds);
  std::printf("  %-38s %10.2f %10.2f\n", "floor: matrix products alone (s)", native.floor,
              variant.floor);
  std::printf("  %-38s %9.2fx %9.2fx\n", "forward / matrix products alone",
              native.seconds / native.floor, variant.seconds / variant.floor);
  printCpu();
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parseOptions(argc, argv);
  try {
    auto weights = openCheckpoint(options.checkpoint);
    auto model = parlune::loadModel(weights);
    auto chunk = mx::random::normal({1, chunkFrames, chunkValues}, mx::float32, 0.0f, 1.0f,
                                    mx::random::key(0));
    Model timed = options.slice ? sliceOf(model) : model;
    evalWeights(timed);
    mx::eval(chunk);
    // This process owns the allocator policy, set once its weights are resident.
    parlune::kernels::budgetMemory(parlune::featureBytes(chunk.shape(), model.bands.size()));
    printHeader(model, options);

    auto own = timeThisBuild(model, timed, chunk, options);
    if (options.plain) {
      double plain = timePlainPath(model, chunk, options.plainWhole);
      std::printf("plain path / forward: %.1fx\n", plain / own.seconds);
    }
    // The variant's run should not share the machine's memory with this one's cache.
    mx::clear_cache();
    if (auto variant = timeVariant(options)) {
      printSideBySide(own, *variant, options.slice);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "benchmark: %s\n", error.what());
    return 1;
  }
  return 0;
}
