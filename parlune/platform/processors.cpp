/*
 * Turns cgroup CPU quota text into a whole count of processors. The first two blank-separated
 * words must be a positive decimal quota and period, with nothing after them.
 */
#include "parlune/platform/processors.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace parlune {
namespace {

constexpr std::string_view blanks = " \t\n";

// The next blank-separated word of `text`, taken off its front.
std::string_view takeWord(std::string_view& text) {
  // All-blank or empty text leaves an empty word, which positiveNumber then rejects.
  text.remove_prefix(std::min(text.find_first_not_of(blanks), text.size()));
  const std::string_view word = text.substr(0, text.find_first_of(blanks));
  text.remove_prefix(word.size());
  return word;
}

// A positive decimal number filling the whole word.
std::optional<std::uint64_t> positiveNumber(std::string_view word) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  // Text such as "-1", "max" or "12ms" fails here, as does a zero.
  if (error != std::errc() || end != word.data() + word.size() || value == 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::size_t> processorsInQuota(std::string_view cpuMax) {
  const auto quota = positiveNumber(takeWord(cpuMax));
  const auto period = positiveNumber(takeWord(cpuMax));
  if (!quota || !period || !takeWord(cpuMax).empty()) return std::nullopt;
  // Rounds up, so "150000 100000" gives 1 + 1 = 2 processors, and "50000 100000" gives 1.
  return *quota / *period + (*quota % *period != 0);
}

}  // namespace parlune
