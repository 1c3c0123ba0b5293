#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace parlune {

// Processors this process may run on at once: the CPUs it may be scheduled
// on, fewer if its CPU quota is lower, at least 1.
std::size_t usableProcessorCount();

// The processors a quota in cgroup v2's cpu.max format ("150000 100000",
// quota then period in microseconds) buys, rounded up; none for "max ..."
// (no quota) and for text not in that form.
std::optional<std::size_t> processorsInQuota(std::string_view cpuMax);

}  // namespace parlune
