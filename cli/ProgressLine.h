// One live progress line, fitted to the terminal's width.
#pragma once

#include <cstddef>
#include <string>

namespace cli {

// "  42% [########............] clip.3gp  25 fps  1.5x" in fewer than `columns` characters (a
// line that reaches the last column wraps on some terminals). The name matters most after the
// percentage: when room is short the speed goes first, then the bar, and only then is the name
// shortened, from the front with "...", so that its distinctive end stays. `percent` < 0: unknown.
// `name` is already escaped (valid UTF-8).
// `etaSeconds` >= 0 adds the time left, "ETA 0:42", after the speed and giving way with it.
std::string ProgressLine(int percent, const std::string& name, int fps, double speed, size_t columns,
                         double etaSeconds = -1);

// "0:42", "12:05", "1:02:03": whole seconds, as a clock shows a length of time.
std::string ClockTime(double seconds);

}  // namespace cli
