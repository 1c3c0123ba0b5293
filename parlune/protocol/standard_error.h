#pragma once

#include <nlohmann/json.hpp>

namespace parlune {

// Writes `object` as one compact JSON line to descriptor 2, in a single write
// request. Text that is not valid UTF-8 is replaced, never left out.
void writeJsonLine(const nlohmann::json& object);

}  // namespace parlune
