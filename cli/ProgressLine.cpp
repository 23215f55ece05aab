/*
 * Builds one progress line from a percentage, a 20-slot bar, the name and a speed tail, then fits
 * it to the terminal width. While the name would get fewer than its wanted characters, the tail is
 * dropped first and the bar second. FitName then cuts the name from the front, and a last pass
 * truncates the whole line at a character boundary.
 */
#include "ProgressLine.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace cli {

namespace {

// Counted in characters, not bytes: a name is UTF-8.
size_t Characters(const std::string& text) {
  size_t n = 0;
  // UTF-8 continuation bytes (10xxxxxx) are skipped, so each character counts once.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string FitName(const std::string& name, size_t room) {
  std::vector<size_t> starts;  // byte offset of each character
  for (size_t i = 0; i < name.size(); ++i)
    if ((static_cast<unsigned char>(name[i]) & 0xC0) != 0x80) starts.push_back(i);
  if (starts.size() <= room) return name;
  if (room == 0) return {};
  // Too narrow for "..." plus text, so only the last `room` characters are kept.
  if (room <= 3) return name.substr(starts[starts.size() - room]);
  // With room 10, "holiday_clip.mp4" keeps its last 7 characters: "...lip.mp4".
  return "..." + name.substr(starts[starts.size() - (room - 3)]);
}

}  // namespace

std::string ClockTime(double seconds) {
  // Rounds to whole seconds: 41.6 gives "0:42" and 3723 gives "1:02:03". Zero or negative input
  // gives "0:00".
  const long long whole = seconds > 0 ? static_cast<long long>(seconds + 0.5) : 0;
  char buffer[48];
  if (whole >= 3600)
    std::snprintf(buffer, sizeof(buffer), "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
  else
    std::snprintf(buffer, sizeof(buffer), "%lld:%02lld", whole / 60, whole % 60);
  return buffer;
}

std::string ProgressLine(int percent, const std::string& name, int fps, double speed, size_t columns,
                         double etaSeconds) {
  constexpr size_t kBarWidth = 20;
  constexpr size_t kNameWanted = 16;  // below this the bar and the speed give way
  char buffer[64];
  if (percent < 0)
    std::snprintf(buffer, sizeof(buffer), "  --%%");
  else
    std::snprintf(buffer, sizeof(buffer), "%4d%%", percent);
  const std::string head = buffer;
  // Percent 42 fills 8 of the 20 slots; resize then pads with dots to the bar's full width.
  std::string bar = " [" + std::string(percent < 0 ? 0 : static_cast<size_t>(percent) * kBarWidth / 100, '#');
  bar.resize(2 + kBarWidth, '.');
  bar += "]";
  std::snprintf(buffer, sizeof(buffer), "  %d fps  %.1fx", fps, speed);
  std::string tail = buffer;
  if (etaSeconds >= 0) tail += "  ETA " + ClockTime(etaSeconds);

  const size_t room = columns > 0 ? columns - 1 : 0;  // the last column stays free
  const size_t wanted = std::min(Characters(name), kNameWanted);
  auto nameRoom = [&] {
    // Byte sizes serve as character counts here because head, bar and tail are ASCII.
    const size_t used = head.size() + bar.size() + 1 + tail.size();
    return room > used ? room - used : 0;
  };
  if (nameRoom() < wanted) tail.clear();
  if (nameRoom() < wanted) bar.clear();
  std::string line = head + bar + " " + FitName(name, nameRoom()) + tail;
  // Narrower than the percentage itself: what fits of its start.
  size_t kept = 0, at = 0;
  // Counts characters and stops at the start of character room+1, so no multi-byte character is
  // split.
  for (; at < line.size(); ++at)
    if ((static_cast<unsigned char>(line[at]) & 0xC0) != 0x80 && kept++ == room) break;
  return line.substr(0, at);
}

}  // namespace cli
