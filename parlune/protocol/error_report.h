#pragma once

#include <string>

namespace parlune {

// The one way a reported failure leaves the process: {"error": message} on
// standard error, then a normal exit with `status`.
[[noreturn]] void exitWithError(const std::string& message, int status);

}  // namespace parlune
