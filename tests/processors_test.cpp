/*
 * Checks processorsInQuota, which reads "quota period" text like cgroup v2 cpu.max and returns the
 * quota divided by the period rounded up (150000/100000 → 2, 1000/1000000 → 1), accepting one
 * trailing newline. It gives nullopt for "max", empty text, a wrong word count, a zero or negative
 * number, a fraction, trailing characters or an overflowing value.
 */
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "parlune/platform/processors.h"

namespace parlune {
namespace {

TEST(ProcessorsInQuota, RoundsAQuotaUpAndReadsNothingElse) {
  const std::pair<std::string_view, std::optional<std::size_t>> textAndProcessors[] = {
      {"max 100000", std::nullopt},
      {"max 100000\n", std::nullopt},
      {"150000 100000", 2},
      {"150000 100000\n", 2},
      {"50000 100000", 1},
      {"100000 100000", 1},
      {"800000 100000", 8},
      {"1000 1000000", 1},
      {"", std::nullopt},
      {"max", std::nullopt},
      {"150000", std::nullopt},
      {"150000 100000 1", std::nullopt},
      {"-1 100000", std::nullopt},
      {"0 100000", std::nullopt},
      {"150000 0", std::nullopt},
      {"1.5 100000", std::nullopt},
      {"150000x 100000", std::nullopt},
      {"99999999999999999999 100000", std::nullopt},
  };
  for (const auto& [text, processors] : textAndProcessors) {
    EXPECT_EQ(processorsInQuota(text), processors) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace parlune
