#pragma once

#include <string>

namespace bench {

// Converts `source` to an AVI at `target` through the engine with the application's parameters;
// with `verify`, the engine then decodes the output end to end as "Verify Each File" does.
// Returns an empty string on success, else the engine's message.
std::string ConvertWithEngine(const std::string& libDir, const std::string& source,
                              const std::string& target, bool verify = false);

}  // namespace bench
