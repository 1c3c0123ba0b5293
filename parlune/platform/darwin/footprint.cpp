/*
 * Asks the Mach kernel for the task's VM info and returns its physical footprint and ledger peak,
 * with both set to 0 if the query fails.
 */
#include "parlune/platform/footprint.h"

#include <mach/mach.h>

namespace parlune {

Footprint physicalFootprint() {
  task_vm_info_data_t info{};
  mach_msg_type_number_t count = TASK_VM_INFO_COUNT;
  if (task_info(mach_task_self(), TASK_VM_INFO, reinterpret_cast<task_info_t>(&info), &count) !=
      KERN_SUCCESS) {
    return {0, 0};
  }
  // Fields the kernel did not fill stay 0.
  const std::int64_t peak = info.ledger_phys_footprint_peak;
  // A peak that is zero or negative is reported as 0.
  return {info.phys_footprint, peak > 0 ? static_cast<std::uint64_t>(peak) : 0};
}

}  // namespace parlune
