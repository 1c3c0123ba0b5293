// Writes a synthetic checkpoint: random float32 weights under every tensor
// name and shape that parlune loads, for tests, benchmarks and demos.

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <limits>
#include <string>

#include <mlx/io.h>

#include "tools/checkpoint/synthetic_weights.h"

namespace {

// --help prints this text to stdout, and every usage error prints it to stderr.
constexpr const char* usage =
    "usage: make_checkpoint --out PATH [--hidden H] [--mask-hidden M] [--seed S]\n"
    "\n"
    "Writes a safetensors checkpoint of random float32 weights that parlune loads.\n"
    "\n"
    "  --out PATH        file to write (MLX adds .safetensors when PATH lacks it)\n"
    "  --hidden H        feed-forward hidden width (default 1536, the full network)\n"
    "  --mask-hidden M   mask-head hidden width (default 1536)\n"
    "  --seed S          random seed (default 0); the same seed writes the same file\n"
    "  --help            print this text\n";

// An empty out means --out was not given, and parseOptions rejects that.
struct Options {
  std::string out;
  int hidden = 1536;
  int maskHidden = 1536;
  std::uint64_t seed = 0;
};

// Usage errors exit with status 2, while main returns 1 when writing fails.
[[noreturn]] void fail(const std::string& message) {
  std::cerr << "make_checkpoint: " << message << "\n\n" << usage;
  std::exit(2);
}

// Accepts only text that parses whole within [least, most]. A parse exception sets used to 0, so
// it fails like non-numeric text. Trailing characters fail because used stops short: "12x" gives
// used 2 against size 3. The leading '-' test is needed because stoull accepts a minus sign and
// wraps the value.
std::uint64_t parseNumber(const std::string& flag, const std::string& text, std::uint64_t least,
                          std::uint64_t most) {
  std::size_t used = 0;
  std::uint64_t value = 0;
  try {
    value = std::stoull(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || text[0] == '-' || value < least || value > most) {
    fail(flag + " needs an integer from " + std::to_string(least) + " to " +
         std::to_string(most) + ", not \"" + text + "\"");
  }
  return value;
}

// Widths range from 1 to INT_MAX because they become int tensor dimensions.
int parseWidth(const std::string& flag, const std::string& text) {
  return static_cast<int>(parseNumber(flag, text, 1, std::numeric_limits<int>::max()));
}

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help") {
      std::cout << usage;
      std::exit(0);
    }
    // Every known flag takes a value, so unknown arguments are rejected before the missing-value
    // check.
    if (flag != "--out" && flag != "--hidden" && flag != "--mask-hidden" && flag != "--seed") {
      fail("unknown argument " + flag);
    }
    if (i + 1 == argc) {
      fail(flag + " needs a value");
    }
    // The value is consumed here, and a repeated flag keeps its last value.
    const std::string value = argv[++i];
    if (flag == "--out") {
      options.out = value;
    } else if (flag == "--hidden") {
      options.hidden = parseWidth(flag, value);
    } else if (flag == "--mask-hidden") {
      options.maskHidden = parseWidth(flag, value);
    } else {
      options.seed = parseNumber(flag, value, 0, std::numeric_limits<std::uint64_t>::max());
    }
  }
  if (options.out.empty()) {
    fail("--out is required");
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  // Parsing happens outside the try, since argument errors exit with status 2 from fail.
  const Options options = parseOptions(argc, argv);
  try {
    mlx::core::save_safetensors(
        options.out, parlune::syntheticWeights(options.hidden, options.maskHidden, options.seed));
  } catch (const std::exception& error) {
    std::cerr << "make_checkpoint: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
