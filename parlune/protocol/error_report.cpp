/*
 * Reports a failure as one JSON line on standard error, then exits with the given status.
 */
#include "parlune/protocol/error_report.h"

#include <cstdlib>

#include "parlune/protocol/standard_error.h"

namespace parlune {

void exitWithError(const std::string& message, int status) {
  writeJsonLine({{"error", message}});
  std::exit(status);
}

}  // namespace parlune
