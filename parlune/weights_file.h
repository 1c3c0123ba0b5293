#pragma once

// Reading the safetensors weights file into a weight map, with its failures
// described the way the application has always shown them.

#include <stdexcept>
#include <string>

#include "parlune/model/loader.h"

namespace parlune {

// Descriptions of a failure to read the file: its kind followed by its detail
// in parentheses as a quoted string, for example unknownExtension("bin").
std::string unknownExtension(const std::string& extension);
std::string caught(const std::string& message);  // MLX failed with `message`

// A refused weights file; prints as its description.
class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text after the last "." of the last path component; empty without one.
std::string pathExtension(const std::string& path);

// Every tensor of the file, unevaluated, on MLX's CPU stream. A relative path
// is taken from the working directory. A LoadError when the extension is not
// "safetensors"; MLX's own errors pass through.
WeightMap readWeightsFile(const std::string& path);

// Reads every tensor from the file in one evaluation; only the arrays that
// are still held elsewhere outlive the call.
void evaluateWeights(WeightMap weights);

}  // namespace parlune
