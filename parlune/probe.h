#pragma once

namespace parlune {

// Checks that the numeric back end computes at all: prints {"ok":true} or
// {"ok":false} on standard output and exits with 0 or 1.
[[noreturn]] void runProbe();

}  // namespace parlune
