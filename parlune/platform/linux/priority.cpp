#include "parlune/platform/priority.h"

#include <sys/resource.h>

namespace parlune {

// Linux has no quality-of-service classes: an ordinary thread at nice 0 is
// already the interactive priority, and no task-level limit exists to lift.
void raiseThreadQos() {}

void resetNiceValue() { setpriority(PRIO_PROCESS, 0, 0); }

void liftTaskQosLimits() {}

}  // namespace parlune
