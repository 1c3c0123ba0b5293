#include "parlune/platform/footprint.h"

#include <fstream>
#include <sstream>
#include <string>

namespace parlune {

// Resident set size (VmRSS) and its high-water mark (VmHWM), as the kernel
// counts them for this process. They are the only current/peak pair the
// kernel keeps, and it reports the mark as never below the current size.
Footprint physicalFootprint() {
  std::ifstream status("/proc/self/status");
  std::uint64_t currentKiB = 0;
  std::uint64_t peakKiB = 0;
  bool foundCurrent = false;
  bool foundPeak = false;
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "VmRSS:") {
      foundCurrent = static_cast<bool>(fields >> currentKiB);
    } else if (key == "VmHWM:") {
      foundPeak = static_cast<bool>(fields >> peakKiB);
    }
  }
  if (!foundCurrent || !foundPeak) {
    return {0, 0};
  }
  return {currentKiB * 1024, peakKiB * 1024};
}

}  // namespace parlune
