/*
 * Darwin scheduling settings: the calling thread moves to the user-initiated QoS class, the
 * process's nice value becomes 0, and the task's base latency and throughput tiers become
 * unspecified. No return code is checked.
 */
#include "parlune/platform/priority.h"

#include <mach/mach.h>
#include <pthread/qos.h>
#include <sys/resource.h>

namespace parlune {

void raiseThreadQos() { pthread_set_qos_class_self_np(QOS_CLASS_USER_INITIATED, 0); }

void resetNiceValue() { setpriority(PRIO_PROCESS, 0, 0); }

void liftTaskQosLimits() {
  task_qos_policy policy{LATENCY_QOS_TIER_UNSPECIFIED, THROUGHPUT_QOS_TIER_UNSPECIFIED};
  task_policy_set(mach_task_self(), TASK_BASE_QOS_POLICY, reinterpret_cast<task_policy_t>(&policy),
                  TASK_QOS_POLICY_COUNT);
}

}  // namespace parlune
