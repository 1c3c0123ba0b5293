#include "tools/machine/cpu.h"

#include <fstream>

#ifdef __APPLE__
#include <sys/sysctl.h>
#endif

namespace parlune {

std::string cpuModel() {
#ifdef __APPLE__
  char name[256] = {};
  std::size_t size = sizeof(name) - 1;
  if (sysctlbyname("machdep.cpu.brand_string", name, &size, nullptr, 0) == 0) {
    return name;
  }
#else
  // /proc/cpuinfo: "model name\t: NAME" once per logical processor.
  std::ifstream info("/proc/cpuinfo");
  const std::string key = "model name";
  for (std::string line; std::getline(info, line);) {
    auto colon = line.find(':');
    if (line.starts_with(key) && colon != std::string::npos && colon + 2 <= line.size()) {
      return line.substr(colon + 2);
    }
  }
#endif
  return "unknown";
}

// __builtin_cpu_supports reads the processor's own feature bits, whatever
// flags this file was compiled with.
bool cpuHasAvx512() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx512f");
#else
  return false;
#endif
}

bool cpuRunsX86_64V3() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
         __builtin_cpu_supports("bmi2");
#else
  return false;
#endif
}

}  // namespace parlune
