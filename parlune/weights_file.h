#pragma once

// Reading the safetensors weights file into a weight map. Every failure is a
// WeightError described as kind("detail"): the kind, then the detail in
// parentheses and quotation marks, with backslash escapes for \ " ' and for
// NUL, line feed, carriage return and tab (\0 \n \r \t). The kinds are
// unknownExtension (the path's extension) and caught (anything else: what in
// the header does not hold together, or MLX's own message).

#include <string>

#include "parlune/model/loader.h"

namespace parlune {

// The text after the last "." of the last path component; empty without one.
std::string pathExtension(const std::string& path);

// Every tensor of the file, unevaluated, on MLX's CPU stream. A relative path
// is taken from the working directory. The extension must be "safetensors",
// and the header is checked before MLX reads the file.
WeightMap readWeightsFile(const std::string& path);

// Reads every tensor from the file in one evaluation; only the arrays that
// are still held elsewhere outlive the call.
void evaluateWeights(WeightMap weights);

}  // namespace parlune
