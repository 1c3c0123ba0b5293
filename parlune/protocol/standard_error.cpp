#include "parlune/protocol/standard_error.h"

#include <cerrno>
#include <string>

#include <unistd.h>

namespace parlune {

void writeJsonLine(const nlohmann::json& object) {
  const std::string line =
      object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t result = write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (result >= 0) {
      written += static_cast<std::size_t>(result);
    } else if (errno != EINTR) {
      return;  // nowhere left to say anything
    }
  }
}

}  // namespace parlune
