#pragma once

#include <sys/types.h>

namespace parlune {

// Captures the current parent's id and starts a detached thread that ends
// the process with status 0 once the parent has gone.
void startParentWatchdog();

// Polls the parent's id every 50 ms; never returns.
[[noreturn]] void watchParent(pid_t parent);

}  // namespace parlune
