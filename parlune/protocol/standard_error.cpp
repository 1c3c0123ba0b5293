#include "parlune/protocol/standard_error.h"

#include <span>
#include <string>

#include <unistd.h>

#include "parlune/protocol/descriptors.h"

namespace parlune {

void writeJsonLine(const nlohmann::json& object) {
  const std::string line =
      object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // A failure leaves nowhere to say anything: the line is given up.
  writeFully(STDERR_FILENO, std::as_bytes(std::span(line)));
}

}  // namespace parlune
