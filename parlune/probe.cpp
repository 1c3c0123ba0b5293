#include "parlune/probe.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <mlx/ops.h>

namespace parlune {

namespace {

// sigmoid(0) is exactly 0.5, so four of them sum to exactly 2.
bool backEndComputes() {
  try {
    const mlx::core::array probeInput({0.0f, 0.0f, 0.0f, 0.0f});
    return mlx::core::sum(mlx::core::sigmoid(probeInput)).item<float>() == 2.0f;
  } catch (const std::exception&) {
    return false;  // a back end that cannot run at all fails the probe too
  }
}

}  // namespace

void runProbe() {
  const bool ok = backEndComputes();
  std::fputs(ok ? "{\"ok\":true}\n" : "{\"ok\":false}\n", stdout);
  std::exit(ok ? 0 : 1);
}

}  // namespace parlune
