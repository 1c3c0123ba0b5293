/*
 * Loads a safetensors file into a map of MLX arrays, and rethrows every failure as a WeightError
 * whose text has the form kind("detail"). readWeightsFile makes the path absolute and checks its
 * extension. Inside describingFailures it then runs the header check and MLX's loader, so a header
 * fault and an MLX exception both come out as caught(...). evaluateWeights later moves the arrays
 * out of the map and evaluates them all together.
 */
#include "parlune/weights_file.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <mlx/io.h>
#include <mlx/transforms.h>

#include "parlune/safetensors_header.h"

namespace parlune {

namespace {

// The detail of a description: in quotation marks, with backslash escapes.
std::string quoted(const std::string& text) {
  std::string result = "\"";
  for (const char c : text) {
    switch (c) {
      case '\\': result += "\\\\"; break;
      case '"': result += "\\\""; break;
      case '\'': result += "\\'"; break;
      case '\0': result += "\\0"; break;
      case '\n': result += "\\n"; break;
      case '\r': result += "\\r"; break;
      case '\t': result += "\\t"; break;
      default: result += c;
    }
  }
  return result + "\"";
}

std::string absolutePath(const std::string& path) {
  // Only a leading slash counts as absolute. If the working directory cannot be read, the relative
  // path is kept exactly as given.
  if (path.starts_with('/')) {
    return path;
  }
  std::error_code error;
  const std::filesystem::path directory = std::filesystem::current_path(error);
  return error ? path : directory.string() + "/" + path;
}

std::string described(const std::string& kind, const std::string& detail) {
  return kind + "(" + quoted(detail) + ")";
}

// Runs `call`, whose failures become caught(...) with their own message.
template <typename Call>
auto describingFailures(Call call) {
  try {
    return call();
  } catch (const std::exception& error) {
    throw WeightError(described("caught", error.what()));
  }
}

}  // namespace

std::string pathExtension(const std::string& path) {
  // Trailing slashes are dropped first, so "w.safetensors/" gives "safetensors". A path made only
  // of slashes trims to empty. When rfind finds no slash it returns npos, and npos + 1 wraps to 0,
  // so the whole text becomes the component; "a.b/c" gives "".
  const std::size_t end = path.find_last_not_of('/');
  const std::string trimmed = end == std::string::npos ? "" : path.substr(0, end + 1);
  const std::string component = trimmed.substr(trimmed.rfind('/') + 1);
  const std::size_t dot = component.rfind('.');
  return dot == std::string::npos ? "" : component.substr(dot + 1);
}

WeightMap readWeightsFile(const std::string& path) {
  const std::string file = absolutePath(path);
  const std::string extension = pathExtension(file);
  if (extension != "safetensors") {
    throw WeightError(described("unknownExtension", extension));
  }
  // The header check runs before MLX's loader. Its fault is thrown as runtime_error, and
  // describingFailures turns that into caught("fault").
  return describingFailures([&] {
    if (const std::optional<std::string> fault = safetensorsHeaderFault(file)) {
      throw std::runtime_error(*fault);
    }
    // The loader returns the tensors and the file's metadata; only the tensor map (first) is kept,
    // with its arrays bound to the CPU stream.
    const mlx::core::Stream cpuStream = mlx::core::default_stream(mlx::core::Device::cpu);
    return mlx::core::load_safetensors(file, cpuStream).first;
  });
}

// The map is taken by value and emptied after its arrays are moved out. The vector is then this
// call's only holder during the single eval.
void evaluateWeights(WeightMap weights) {
  std::vector<mlx::core::array> values;
  values.reserve(weights.size());
  for (auto& entry : weights) {
    values.push_back(std::move(entry.second));
  }
  weights.clear();
  describingFailures([&] { mlx::core::eval(values); });
}

}  // namespace parlune
