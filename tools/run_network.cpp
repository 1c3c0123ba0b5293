// Runs the mask network once on a chunk from a .npy file and saves the masks.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <mlx/io.h>
#include <mlx/transforms.h>

#include "parlune/kernels/memory_budget.h"
#include "parlune/kernels/seam.h"
#include "parlune/model/loader.h"
#include "parlune/model/network.h"

namespace mx = mlx::core;

namespace {

// --plain is the only flag without a value.
constexpr const char* usage =
    "usage: run_network --checkpoint PATH --input IN.npy --output OUT.npy [--plain]\n"
    "                   [--layer-pairs N]\n"
    "  Loads the safetensors checkpoint, runs the network on the float32\n"
    "  [1, T, 4100] chunk in IN.npy and writes the [3, T, 4100] masks to OUT.npy.\n"
    "  --plain           run MLX's own operations even on the CPU, not the fused kernels\n"
    "  --layer-pairs N   run only the first N transformer layer pairs (default: all)\n";

struct Options {
  std::string checkpoint;
  std::string input;
  std::string output;
  bool plain = false;
  std::optional<std::size_t> layerPairs;
};

// Usage errors exit with status 2, while failures while running return 1 from main.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "run_network: %s\n%s", message.c_str(), usage);
  std::exit(2);
}

// A failed stoul leaves end at 0, so any non-empty text fails the end != size test, and so does
// trailing junk. A leading '-' is rejected separately because stoul would accept it. "0" is
// accepted and later removes every layer pair.
std::size_t parseCount(const std::string& value) {
  std::size_t end = 0;
  unsigned long count = 0;
  try {
    count = std::stoul(value, &end);
  } catch (const std::exception&) {
  }
  if (value.empty() || end != value.size() || value[0] == '-') {
    fail("--layer-pairs takes a whole number, not " + value);
  }
  return count;
}

Options parseOptions(int argc, char** argv) {
  Options options;
  // Any flag other than --plain and --help consumes the next argument. An unknown flag at the very
  // end is therefore reported as a missing value, not as unknown.
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--help") {
      std::fputs(usage, stdout);
      std::exit(0);
    }
    if (flag == "--plain") {
      options.plain = true;
      continue;
    }
    if (i + 1 == argc) {
      fail("missing value after " + flag);
    }
    std::string value = argv[++i];
    if (flag == "--checkpoint") {
      options.checkpoint = value;
    } else if (flag == "--input") {
      options.input = value;
    } else if (flag == "--output") {
      options.output = value;
    } else if (flag == "--layer-pairs") {
      options.layerPairs = parseCount(value);
    } else {
      fail("unknown option " + flag);
    }
  }
  if (options.checkpoint.empty() || options.input.empty() || options.output.empty()) {
    fail("--checkpoint, --input and --output are all required");
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parseOptions(argc, argv);
  try {
    auto weights = mx::load_safetensors(options.checkpoint).first;
    // loadModel receives a copy of the map, and weights is kept so its arrays can be evaluated
    // below.
    auto model = parlune::loadModel(parlune::WeightMap(weights.begin(), weights.end()));
    std::vector<mx::array> tensors;
    for (const auto& [name, tensor] : weights) {
      tensors.push_back(tensor);
    }
    // Evaluating every loaded array makes the weights resident before the memory budget is set
    // from the chunk's feature size.
    mx::eval(tensors);
    auto chunk = mx::load(options.input);
    // This process owns the allocator policy, set once its weights are resident.
    parlune::kernels::budgetMemory(parlune::featureBytes(chunk.shape(), model.bands.size()));
    // An N at or above the layer count keeps all pairs. Otherwise the first N are kept: with 12
    // pairs and N = 4, pairs 0 to 3 remain.
    if (options.layerPairs && *options.layerPairs < model.layers.size()) {
      model.layers.erase(model.layers.begin() + *options.layerPairs, model.layers.end());
    }
    // The optional keeps ScopedPlainPath alive until the end of the try block, so it spans both
    // runModel and the eval that computes the masks.
    std::optional<parlune::kernels::ScopedPlainPath> plain;
    if (options.plain) {
      plain.emplace();
    }
    auto masks = parlune::runModel(chunk, model.bands, model.layers,
                                   model.finalNorm, model.maskEstimators);
    // MLX arrays are lazy, so the masks are computed here, before save writes them.
    mx::eval(masks);
    mx::save(options.output, masks);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "run_network: %s\n", error.what());
    return 1;
  }
  return 0;
}
