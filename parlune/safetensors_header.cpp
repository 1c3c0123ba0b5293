#include "parlune/safetensors_header.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include <mlx/array.h>
#include <nlohmann/json.hpp>

namespace parlune {
namespace {

using Json = nlohmann::json;

constexpr std::uint64_t lengthFieldBytes = 8;
// The longest header the format's common readers take.
constexpr std::uint64_t longestHeader = 100'000'000;
// The format itself needs three levels (the header object, a tensor's entry,
// its shape or offsets list); members it does not define may nest deeper.
constexpr std::size_t deepestLevel = 64;
constexpr std::string_view metadataKey = "__metadata__";
constexpr std::string_view dtypeField = "dtype";
constexpr std::string_view shapeField = "shape";
constexpr std::string_view offsetsField = "data_offsets";
// MLX keeps each size of a shape in this type.
constexpr std::uint64_t largestSize = std::numeric_limits<mlx::core::ShapeElem>::max();

// Bytes per element of the format's element types.
std::optional<std::uint64_t> elementWidth(const std::string& dtype) {
  static const std::map<std::string, std::uint64_t, std::less<>> widths{
      {"BOOL", 1}, {"U8", 1},  {"I8", 1},   {"F8_E5M2", 1}, {"F8_E4M3", 1}, {"F8_E8M0", 1},
      {"U16", 2},  {"I16", 2}, {"F16", 2},  {"BF16", 2},    {"U32", 4},     {"I32", 4},
      {"F32", 4},  {"U64", 8}, {"I64", 8},  {"F64", 8},     {"C64", 8}};
  const auto width = widths.find(dtype);
  return width == widths.end() ? std::nullopt : std::optional(width->second);
}

// a × b, or nothing when it does not fit in 64 bits.
std::optional<std::uint64_t> multiplied(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::nullopt;
  }
  return a * b;
}

// The element count of a shape, kept while its sizes arrive.
struct ElementCount {
  std::optional<std::uint64_t> product = 1;  // nothing once past 64 bits
  bool empty = false;                        // a size of 0 makes any product 0

  void multiply(std::uint64_t size) {
    if (size == 0) {
      empty = true;
    } else if (product) {
      product = multiplied(*product, size);
    }
  }

  std::optional<std::uint64_t> bytes(std::uint64_t width) const {
    if (empty) {
      return 0;
    }
    return product ? multiplied(*product, width) : std::nullopt;
  }
};

struct Entry {
  std::string name;
  std::optional<std::string> dtype;
  std::optional<ElementCount> shape;
  std::optional<std::vector<std::uint64_t>> offsets;
};

struct Range {
  std::uint64_t begin;
  std::uint64_t end;
};

using Ranges = std::map<std::string, Range>;

// The first two tensors whose bytes overlap, in data order.
std::optional<std::string> overlap(const Ranges& ranges) {
  std::vector<const Ranges::value_type*> filled;
  for (const Ranges::value_type& tensor : ranges) {
    if (tensor.second.begin < tensor.second.end) {
      filled.push_back(&tensor);
    }
  }
  std::ranges::stable_sort(filled, {}, [](const auto* tensor) { return tensor->second.begin; });
  const auto clash = std::ranges::adjacent_find(filled, [](const auto* first, const auto* second) {
    return second->second.begin < first->second.end;
  });
  if (clash == filled.end()) {
    return std::nullopt;
  }
  return (*clash)->first + " and " + (*std::next(clash))->first + " overlap";
}

// Follows the parse event by event and stops at the first fault, so that no
// fault costs more than the bytes read up to it. Members the format does not
// define are passed over, as MLX passes them over; a name or field given
// twice counts as given last, as MLX takes it.
class HeaderCheck final : public nlohmann::json_sax<Json> {
 public:
  explicit HeaderCheck(std::uint64_t dataLength) : dataLength_(dataLength) {}

  std::optional<std::string> fault() const { return fault_ ? fault_ : overlap(ranges_); }

  bool null() override {
    // MLX's own writer gives null metadata when it has none.
    return (place() == Place::header && key_ == metadataKey) || otherValue();
  }
  bool boolean(bool) override { return otherValue(); }
  bool number_float(number_float_t, const string_t&) override { return otherValue(); }
  bool binary(binary_t&) override { return otherValue(); }

  bool number_integer(number_integer_t value) override {
    if (value >= 0) {
      return number_unsigned(static_cast<number_unsigned_t>(value));
    }
    if (place() == Place::shape) {
      return refuse(entry_.name + ": shape holds the negative size " + std::to_string(value));
    }
    return otherValue();
  }

  bool number_unsigned(number_unsigned_t value) override {
    switch (place()) {
      case Place::shape: return size(value);
      case Place::offsets: return offset(value);
      default: return otherValue();
    }
  }

  bool string(string_t& text) override {
    if (place() == Place::entry && key_ == dtypeField) {
      entry_.dtype = text;
      return true;
    }
    return place() == Place::metadata || otherValue();
  }

  bool key(string_t& text) override {
    key_ = text;
    return true;
  }

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    // The position counts the characters read, the failing one included.
    return refuse("the header is not valid JSON at byte " + std::to_string(position - 1));
  }

 private:
  // Where a value stands; `top` before the header object opens.
  enum class Place { top, header, metadata, entry, shape, offsets, unchecked };

  Place place() const { return places_.empty() ? Place::top : places_.back(); }

  bool refuse(std::string fault) {
    fault_ = std::move(fault);
    return false;
  }

  // A value that the format does not define here.
  bool otherValue() {
    const bool field = key_ == dtypeField || key_ == shapeField || key_ == offsetsField;
    const bool unchecked = place() == Place::unchecked || (place() == Place::entry && !field);
    return unchecked || refuse(misplaced());
  }

  // What is wrong with a value of the wrong kind at the current place. Within
  // an entry the last key read is the field being read.
  std::string misplaced() const {
    if (place() == Place::top) {
      return "the header is not a JSON object";
    }
    if (place() == Place::metadata || key_ == metadataKey) {
      return "__metadata__ is not a map of strings";
    }
    if (place() == Place::header) {
      return key_ + ": not an object";
    }
    if (key_ == shapeField) {
      return entry_.name + ": shape is not a list of sizes";
    }
    if (key_ == offsetsField) {
      return entry_.name + ": data_offsets is not a list of two offsets";
    }
    return entry_.name + ": dtype is not a string";
  }

  // Where an object or array opened here stands, or nothing when none may.
  std::optional<Place> opened(bool isObject) const {
    switch (place()) {
      case Place::top: return isObject ? std::optional(Place::header) : std::nullopt;
      case Place::header:
        if (!isObject) {
          return std::nullopt;
        }
        return key_ == metadataKey ? Place::metadata : Place::entry;
      case Place::entry:
        if (key_ == shapeField || key_ == offsetsField) {
          const Place list = key_ == shapeField ? Place::shape : Place::offsets;
          return isObject ? std::nullopt : std::optional(list);
        }
        return key_ == dtypeField ? std::nullopt : std::optional(Place::unchecked);
      case Place::unchecked: return Place::unchecked;
      default: return std::nullopt;
    }
  }

  bool open(bool isObject) {
    if (places_.size() == deepestLevel) {
      return refuse("the header nests deeper than " + std::to_string(deepestLevel) + " levels");
    }
    const std::optional<Place> next = opened(isObject);
    if (!next) {
      return refuse(misplaced());
    }
    if (*next == Place::entry) {
      entry_ = Entry{};
      entry_.name = key_;
    } else if (*next == Place::shape) {
      entry_.shape.emplace();
    } else if (*next == Place::offsets) {
      entry_.offsets.emplace();
    }
    places_.push_back(*next);
    return true;
  }

  bool close() {
    const Place closed = place();
    places_.pop_back();
    if (closed == Place::offsets && entry_.offsets->size() != 2) {
      return refuse(misplaced());
    }
    return closed != Place::entry || finishEntry();
  }

  bool size(std::uint64_t value) {
    if (value > largestSize) {
      return refuse(entry_.name + ": shape size " + std::to_string(value) + " exceeds " +
                    std::to_string(largestSize));
    }
    entry_.shape->multiply(value);
    return true;
  }

  bool offset(std::uint64_t value) {
    if (entry_.offsets->size() == 2) {
      return refuse(misplaced());
    }
    entry_.offsets->push_back(value);
    return true;
  }

  bool finishEntry() {
    const std::string& name = entry_.name;
    if (!entry_.dtype || !entry_.shape || !entry_.offsets) {
      const std::string_view missing =
          !entry_.dtype ? dtypeField : !entry_.shape ? shapeField : offsetsField;
      return refuse(name + ": no " + std::string(missing));
    }
    const std::uint64_t begin = entry_.offsets->front();
    const std::uint64_t end = entry_.offsets->back();
    const std::string offsets =
        "data_offsets [" + std::to_string(begin) + ", " + std::to_string(end) + "]";
    if (begin > end) {
      return refuse(name + ": " + offsets + " run backwards");
    }
    if (end > dataLength_) {
      return refuse(name + ": " + offsets + " run past the end of the data (" +
                    std::to_string(dataLength_) + " bytes)");
    }
    if (const std::optional<std::uint64_t> width = elementWidth(*entry_.dtype)) {
      const std::optional<std::uint64_t> bytes = entry_.shape->bytes(*width);
      const std::string need = "shape and dtype " + *entry_.dtype + " need ";
      if (!bytes) {
        return refuse(name + ": " + need + "2^64 bytes or more");
      }
      if (*bytes != end - begin) {
        return refuse(name + ": data_offsets hold " + std::to_string(end - begin) + " bytes, but " +
                      need + std::to_string(*bytes));
      }
    }
    ranges_.insert_or_assign(std::move(entry_.name), Range{begin, end});
    return true;
  }

  std::uint64_t dataLength_;
  std::vector<Place> places_;
  std::string key_;  // the last key read
  Entry entry_;      // the entry being read
  Ranges ranges_;    // every entry read, by name
  std::optional<std::string> fault_;
};

std::optional<std::uint64_t> readLength(std::istream& file) {
  std::array<unsigned char, lengthFieldBytes> field{};
  if (!file.read(reinterpret_cast<char*>(field.data()), field.size())) {
    return std::nullopt;
  }
  std::uint64_t length = 0;
  for (auto byte = field.rbegin(); byte != field.rend(); ++byte) {
    length = length << 8 | *byte;
  }
  return length;
}

// The header's fault, for a file of `size` bytes read from its start. A read
// error is no fault of the header: MLX reports its own.
std::optional<std::string> fileFault(std::istream& file, std::uint64_t size) {
  if (size < lengthFieldBytes) {
    return "the file holds " + std::to_string(size) + " bytes, fewer than the " +
           std::to_string(lengthFieldBytes) + " of the header length";
  }
  const std::optional<std::uint64_t> length = readLength(file);
  if (!length) {
    return std::nullopt;
  }
  if (*length > size - lengthFieldBytes) {
    return "the header length " + std::to_string(*length) + " runs past the end of the " +
           std::to_string(size) + "-byte file";
  }
  if (*length > longestHeader) {
    return "the header length " + std::to_string(*length) + " exceeds the limit of " +
           std::to_string(longestHeader) + " bytes";
  }
  std::string header(*length, '\0');
  if (!file.read(header.data(), static_cast<std::streamsize>(*length))) {
    return std::nullopt;
  }
  HeaderCheck check(size - lengthFieldBytes - *length);
  Json::sax_parse(header, &check);
  return check.fault();
}

}  // namespace

std::optional<std::string> safetensorsHeaderFault(const std::string& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (!std::filesystem::exists(status)) {
    return std::nullopt;
  }
  // Anything else could block on opening or claim any length.
  if (!std::filesystem::is_regular_file(status)) {
    return "not a regular file";
  }
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  std::ifstream file(path, std::ios::binary);
  if (error || !file) {
    return std::nullopt;
  }
  return fileFault(file, size);
}

}  // namespace parlune
