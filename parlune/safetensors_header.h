#pragma once

// A safetensors file is an 8-byte little-endian header length, a JSON header
// of that many bytes, then the tensor data. The header is an object that maps
// each tensor's name to {"dtype": text, "shape": [sizes], "data_offsets":
// [begin, end]}, the offsets counting bytes from the start of the data, and
// may map "__metadata__" to an object of text values (or null).

#include <optional>
#include <string>

namespace parlune {

// What makes the file at `path` unsafe to hand to MLX's reader, which trusts
// the header: nothing when the header holds together, or when the file cannot
// be opened or read at all (MLX then reports that itself). Reads the length
// and the header once and no tensor data; a header length over 100,000,000
// bytes is refused before anything is allocated, and otherwise its memory
// stays a small multiple of the header's size. An element type it does not
// know is left to MLX.
std::optional<std::string> safetensorsHeaderFault(const std::string& path);

}  // namespace parlune
