#include "parlune/protocol/watchdog.h"

#include <thread>

#include <unistd.h>

namespace parlune {

void startParentWatchdog() {
  const pid_t parent = getppid();
  std::thread([parent] { watchParent(parent); }).detach();
}

void watchParent(pid_t parent) {
  for (;;) {
    // An orphan is adopted by another process, so its parent id changes.
    if (getppid() != parent) {
      _exit(0);
    }
    usleep(50'000);
  }
}

}  // namespace parlune
