#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace parlune {

// This program's own executable file, where the system says (Linux).
std::optional<std::filesystem::path> ownExecutable();

// Runs `program` with `arguments`, handing each line of its standard output
// (without the newline) to `onLine` as it comes; its standard error is this
// process's. Throws std::runtime_error unless it exits with status 0.
void runReadingLines(const std::filesystem::path& program,
                     const std::vector<std::string>& arguments,
                     const std::function<void(const std::string&)>& onLine);

}  // namespace parlune
