#pragma once

#include <string>

namespace parlune {

// The processor's model name as the system reports it, or "unknown".
std::string cpuModel();

bool cpuHasAvx512();

// Whether this processor runs code built for x86-64-v3 (AVX2 and FMA).
bool cpuRunsX86_64V3();

}  // namespace parlune
