// parlune: a child process that separates music into sources. It loads the
// stem model named on its command line, writes a ready frame and answers
// framed spectrogram chunks on standard input with framed masks on standard
// output until its input ends.

#include <algorithm>
#include <bit>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <mlx/array.h>
#include <mlx/transforms.h>

#include "parlune/kernels/memory_budget.h"
#include "parlune/kernels/seam.h"
#include "parlune/model/loader.h"
#include "parlune/model/network.h"
#include "parlune/platform/priority.h"
#include "parlune/probe.h"
#include "parlune/protocol/array_bytes.h"
#include "parlune/protocol/descriptors.h"
#include "parlune/protocol/error_report.h"
#include "parlune/protocol/frames.h"
#include "parlune/protocol/stats_report.h"
#include "parlune/protocol/watchdog.h"
#include "parlune/weights_file.h"

using namespace parlune;
using mlx::core::array;

// Frame headers are read straight into memory in the machine's byte order.
static_assert(std::endian::native == std::endian::little);

namespace {

// One chunk: 1 x 1101 frames x 4100 float32 values.
constexpr std::int64_t requestByteCount = 18'056'400;
const mlx::core::Shape requestShape{1, 1101, 4100};

std::vector<std::string> commandArguments;
bool statsRequested = false;
std::byte* requestBuffer = nullptr;  // never freed
std::uint32_t frameHeader = 0;

void makePrioritySettings() {
  raiseThreadQos();
  resetNiceValue();
  liftTaskQosLimits();
}

// The first argument not starting with "--"; every argument after it is ignored.
std::optional<std::string> weightsPathArgument() {
  const auto path = std::ranges::find_if(
      commandArguments, [](const std::string& argument) { return !argument.starts_with("--"); });
  return path == commandArguments.end() ? std::nullopt : std::optional(*path);
}

// Reads the file, builds the model and evaluates every tensor of the file.
Model loadStemModel(const std::string& weightsPath) {
  try {
    WeightMap weights = readWeightsFile(weightsPath);
    Model model = loadModel(weights);
    evaluateWeights(std::move(weights));
    return model;
  } catch (const WeightError& error) {
    exitWithError("Couldn't load the stem model: " + error.description(), 1);
  }
}

void allocateRequestBuffer() {
  try {
    requestBuffer = new std::byte[requestByteCount];
  } catch (const std::bad_alloc& error) {
    exitWithError(error.what(), 1);
  }
}

std::string wrongLengthMessage() {
  return "Expected a " + std::to_string(requestByteCount) + "-byte spectrogram, got " +
         std::to_string(frameHeader);
}

// Runs one chunk from the request buffer through the model and writes the
// masks as one frame. An MLX failure ends the run before any byte of it.
void answerRequest(const Model& model) {
  try {
    const array input(reinterpret_cast<const float*>(requestBuffer), requestShape,
                      mlx::core::float32);
    const array result =
        runModel(input, model.bands, model.layers, model.finalNorm, model.maskEstimators);
    mlx::core::eval(result);
    writeFrame(bytesOf(rowMajor(result)));
  } catch (const std::exception& error) {
    exitWithError(error.what(), 1);
  }
}

void serveRequests(const Model& model) {
  frameHeader = 0;
  while (readExactly(sizeof frameHeader, &frameHeader)) {
    if (std::int64_t{frameHeader} != requestByteCount) {
      exitWithError(wrongLengthMessage(), 2);
    }
    if (!readExactly(frameHeader, requestBuffer)) {
      exitWithError("The request ended early", 1);
    }
    answerRequest(model);
  }
}

}  // namespace

int main(int argc, char** argv) {
  reserveStandardDescriptors();
  makePrioritySettings();
  commandArguments.assign(argv + std::min(argc, 1), argv + argc);
  if (commandArguments == std::vector<std::string>{"--probe"}) {
    runProbe();
  }
  statsRequested = std::ranges::find(commandArguments, "--stats") != commandArguments.end();
  const std::optional<std::string> weightsPath = weightsPathArgument();
  if (!weightsPath) {
    exitWithError("Usage: parlune WEIGHTS.safetensors [--stats]", 2);
  }
  startParentWatchdog();
  std::signal(SIGPIPE, SIG_IGN);
  const Model model = loadStemModel(*weightsPath);
  if (kernels::useCpuKernels()) {
    kernels::budgetMemory(featureBytes(requestShape, model.bands.size()));
  }
  writeFrame({});
  allocateRequestBuffer();
  serveRequests(model);
  if (statsRequested) {
    writeStatsReport();
  }
  return 0;
}
