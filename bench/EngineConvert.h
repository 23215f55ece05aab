#pragma once

#include <string>
#include <utility>
#include <vector>

namespace bench {

using TOptionList = std::vector<std::pair<std::string, std::string>>;

// Engine options of the two ways a conversion can run: everything on one thread (one codec
// thread, no encoder thread), and with its codec threads and the video encoder's own thread as a
// host gives them to a file converted on its own.
const TOptionList& OneThreadOptions();
const TOptionList& ThreadedOptions();
// One thread, then the engine decodes the output end to end as "Verify Each File" does ("verify"
// is the bench's own entry, not an engine option).
const TOptionList& VerifiedOptions();

// Converts `source` to `target` through the engine with the application's parameters of
// `format` ("avi" or "mp4"), then `options`. Returns an empty string on success, else the
// engine's message.
std::string ConvertWithEngine(const std::string& libDir, const std::string& source,
                              const std::string& target, const std::string& format = "avi",
                              const TOptionList& options = {});

}  // namespace bench
