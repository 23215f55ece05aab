/*
 * Converts recording dates and places between their ISO texts and the TRecordingDate and
 * TRecordingPlace records, and reads 3GPP text boxes straight from a file. Calendar arithmetic is
 * done by hand on day counts in UTC, so the process time zone never enters. Parsers write their
 * output only on success and leave it untouched otherwise. The box reader walks headers from the
 * top level into moov, then udta, then each text box, checking every size against the box that
 * holds it.
 */
#include "MediaTags.h"

#include <sys/stat.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back; no time zone
// of the process takes part.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is shifted to begin in March, so a leap day falls last. For 1970-01-01: y 1969, era
  // 4, yoe 369, doy 306, doe 135080, and 4 × 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Floors toward minus infinity, so negative years land in the right 400-year era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct TCivil {
  int64_t Year;
  unsigned Month, Day, Hour, Minute, Second;
};

TCivil CivilFromSeconds(int64_t seconds) {
  // Floored split: -1 becomes day -1 with 86399 seconds left, which is 1969-12-31 23:59:59.
  int64_t days = seconds / 86400, rest = seconds % 86400;
  if (rest < 0) rest += 86400, --days;
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  // Year of the era, taking out the leap days that 4-, 100- and 400-year cycles add.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March; 10 and 11 are January and February, which belong to the next
  // year.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d, static_cast<unsigned>(rest / 3600),
          static_cast<unsigned>(rest / 60 % 60), static_cast<unsigned>(rest % 60)};
}

bool LeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must lie in 1..12; ParseIsoDateTime checks the month before calling this.
unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && LeapYear(y) ? 29 : kDays[m - 1];
}

// Reads exactly `count` digits at `pos`.
bool Digits(std::string_view text, size_t& pos, size_t count, unsigned& value) {
  // Needs exactly `count` digits; a shorter or non-digit run fails without advancing `pos`.
  if (pos + count > text.size()) return false;
  value = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  pos += count;
  return true;
}

bool Take(std::string_view text, size_t& pos, char c) {
  // Advances only when the character matches, which makes optional separators possible.
  if (pos < text.size() && text[pos] == c) return ++pos, true;
  return false;
}

std::string Printed(const char* format, auto... values) {
  // Output longer than 63 characters is cut; the formats used here stay well under that.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, values...);
  return buffer;
}

}  // namespace

bool ParseIsoDateTime(std::string_view text, TRecordingDate& date) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  size_t pos = 0;
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(text, pos, 4, year) || !Take(text, pos, '-') || !Digits(text, pos, 2, month) ||
      !Take(text, pos, '-') || !Digits(text, pos, 2, day))
    return false;
  // The date must be followed by a time; "2019-07-14" alone fails here.
  if (!Take(text, pos, 'T') && !Take(text, pos, ' ')) return false;
  if (!Digits(text, pos, 2, hour) || !Take(text, pos, ':') || !Digits(text, pos, 2, minute)) return false;
  if (Take(text, pos, ':')) {
    if (!Digits(text, pos, 2, second)) return false;
    // The fraction is skipped, not rounded, so 12:30:59.9 stays at 59 seconds.
    if (Take(text, pos, '.') || Take(text, pos, ','))
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  }
  bool hasZone = false;
  int zone = 0;
  if (Take(text, pos, 'Z')) {
    hasZone = true;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos++] == '-' ? -1 : 1;
    unsigned zh = 0, zm = 0;
    if (!Digits(text, pos, 2, zh)) return false;
    if (Take(text, pos, ':')) {
      if (!Digits(text, pos, 2, zm)) return false;
    } else if (pos < text.size()) {
      if (!Digits(text, pos, 2, zm)) return false;
    }
    if (zh > 14 || zm > 59) return false;
    hasZone = true;
    zone = sign * static_cast<int>(zh * 60 + zm);
  }
  // Anything left over, such as a second zone or stray letters, refuses the whole text.
  if (pos != text.size()) return false;
  // The day is checked against that month in that year, so 2019-02-29 fails while 2020-02-29
  // passes; second 60 passes as a leap second.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 60)
    return false;
  second = std::min(second, 59u);  // a leap second stays within its minute
  const int64_t local = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  // The zone is taken back out to reach UTC: 12:30 at +02:00 (120 minutes) is stored as 10:30 UTC.
  const int64_t seconds = local - static_cast<int64_t>(zone) * 60;
  // Nothing was filmed before 1970: a time at or before it is a clock that was never set.
  if (seconds <= 0) return false;
  // Origin is left for the caller to set.
  date.Known = true;
  date.Seconds = seconds;
  date.ZoneMinutes = zone;
  date.HasZone = hasZone;
  return true;
}

std::string FormatIsoDateTime(const TRecordingDate& date) {
  const int zone = date.HasZone ? date.ZoneMinutes : 0;
  // Adds the zone back to give local wall time: 10:30 UTC with 120 minutes prints as
  // 12:30:00+02:00.
  const TCivil c = CivilFromSeconds(date.Seconds + static_cast<int64_t>(zone) * 60);
  std::string text = Printed("%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(c.Year), c.Month,
                             c.Day, c.Hour, c.Minute, c.Second);
  // A known zone of 0 is also written "Z"; -330 minutes becomes "-05:30".
  if (!date.HasZone || zone == 0) return text + "Z";
  const int size = std::abs(zone);
  return text + Printed("%c%02d:%02d", zone < 0 ? '-' : '+', size / 60, size % 60);
}

// The fraction is always zero, since Seconds holds whole seconds.
std::string FormatCreationTime(int64_t seconds) { return FormatUtcDateTime(seconds) + ".000000Z"; }

std::string FormatUtcDateTime(int64_t seconds) {
  const TCivil c = CivilFromSeconds(seconds);
  return Printed("%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(c.Year), c.Month, c.Day, c.Hour,
                 c.Minute, c.Second);
}

// ---- places ----

namespace {

// One signed number of ISO 6709 at `pos`: its value and the count of digits before the point.
bool SignedNumber(std::string_view text, size_t& pos, double& value, size_t& wholeDigits) {
  // Each number needs its sign, which also ends it: in "+48.8584+002.2945" the latitude's digits
  // stop at the next '+'.
  if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return false;
  const size_t begin = pos++;
  wholeDigits = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos, ++wholeDigits;
  if (wholeDigits == 0) return false;
  if (Take(text, pos, '.'))
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  // Digits and one point only, so the C library reads exactly this, in any locale's digits.
  std::string number(text.substr(begin, pos - begin));
  char* end = nullptr;
  value = std::strtod(number.c_str(), &end);
  // Fails unless strtod read the whole copied text.
  return end == number.c_str() + number.size();
}

// Degrees from the forms D, DDMM and DDMMSS (with `degreeDigits` digits for the degrees).
bool Degrees(double value, size_t wholeDigits, size_t degreeDigits, double& degrees) {
  const double size = std::fabs(value);
  const int sign = value < 0 ? -1 : 1;
  // The count of whole digits picks the form: for latitude (2 degree digits) "+48" is degrees,
  // "+4851.5" is 48° 51.5′ ≈ 48.8583, "+485130" is 48° 51′ 30″, and three or five digits are
  // refused.
  if (wholeDigits <= degreeDigits) {
    degrees = value;
  } else if (wholeDigits == degreeDigits + 2) {
    const double d = std::floor(size / 100), m = size - d * 100;
    if (m >= 60) return false;
    // The sign is applied to the total, so minutes and seconds never pull the value toward zero.
    degrees = sign * (d + m / 60);
  } else if (wholeDigits == degreeDigits + 4) {
    const double d = std::floor(size / 10000), m = std::floor((size - d * 10000) / 100),
                 s = size - d * 10000 - m * 100;
    if (m >= 60 || s >= 60) return false;
    degrees = sign * (d + m / 60 + s / 3600);
  } else {
    return false;
  }
  return std::isfinite(degrees);
}

}  // namespace

bool ParseIso6709(std::string_view text, TRecordingPlace& place) {
  size_t pos = 0, latDigits = 0, lonDigits = 0, altDigits = 0;
  double lat = 0, lon = 0, alt = 0;
  if (!SignedNumber(text, pos, lat, latDigits) || !SignedNumber(text, pos, lon, lonDigits)) return false;
  // Built apart and copied only on success, so a refused text leaves `place` as it was.
  TRecordingPlace read;
  if (!Degrees(lat, latDigits, 2, read.Latitude) || !Degrees(lon, lonDigits, 3, read.Longitude)) return false;
  if (std::fabs(read.Latitude) > 90 || std::fabs(read.Longitude) > 180) return false;
  if (SignedNumber(text, pos, alt, altDigits)) {
    // Altitudes beyond 100 km in either direction are refused.
    if (!std::isfinite(alt) || std::fabs(alt) > 100000) return false;
    read.HasAltitude = true;
    read.Altitude = alt;
  }
  // What follows is a reference system ("CRSWGS_84") and the closing "/", both optional.
  const std::string_view rest = text.substr(pos);
  // Only the start of the rest is checked: empty, "/..." or "CRS..." is accepted.
  if (!rest.empty() && rest.front() != '/' && rest.substr(0, 3) != "CRS") return false;
  read.Known = true;
  place = read;
  return true;
}

namespace {

// At least four decimals (about 10 m), up to six, without trailing zeros beyond four.
std::string Coordinate(double value, int wholeDigits) {
  // Width is sign, whole digits, point and six decimals, zero-padded: 2.2945 at 3 digits prints
  // "+002.294500", and trimming down to four decimals leaves "+002.2945".
  std::string text = Printed("%+0*.6f", wholeDigits + 8, value);
  while (text.size() > static_cast<size_t>(wholeDigits) + 6 && text.back() == '0') text.pop_back();
  return text;
}

}  // namespace

std::string FormatIso6709(const TRecordingPlace& place) {
  std::string text = Coordinate(place.Latitude, 2) + Coordinate(place.Longitude, 3);
  // Altitude 35 prints as "+035.000".
  if (place.HasAltitude) text += Printed("%+08.3f", place.Altitude);
  return text + "/";
}

// ---- 3GPP text boxes ----

namespace {

struct TFileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

class TBoxReader {
 public:
  // Size stays 0 for a file that cannot be opened or is not regular (a pipe or directory), and
  // ReadThreeGppText then reads nothing.
  explicit TBoxReader(const std::string& fileName) : File(std::fopen(fileName.c_str(), "rb")) {
    struct stat info {};
    if (File && ::fstat(fileno(File.get()), &info) == 0 && S_ISREG(info.st_mode)) Size = info.st_size;
  }

  struct TBox {
    char Type[4];
    int64_t Body = 0, End = 0;  // the payload's first byte and the byte after the box
  };

  // The box whose header starts at `at`, which must end by `limit`.
  bool Box(int64_t at, int64_t limit, TBox& box) {
    uint8_t head[16];
    // A size of 1 means a 64-bit size follows the type; 0 means the box runs to the end of
    // whatever holds it.
    if (at + 8 > limit || !Read(at, head, 8)) return false;
    uint64_t size = Be32(head);
    std::memcpy(box.Type, head + 4, 4);
    box.Body = at + 8;
    if (size == 1) {
      if (at + 16 > limit || !Read(at + 8, head + 8, 8)) return false;
      size = (static_cast<uint64_t>(Be32(head + 8)) << 32) | Be32(head + 12);
      box.Body = at + 16;
    } else if (size == 0) {
      size = static_cast<uint64_t>(limit - at);  // to the end of what holds it
    }
    // The size must cover its own header and fit inside `limit`, so a nested walk never leaves its
    // parent box.
    if (size < static_cast<uint64_t>(box.Body - at) || size > static_cast<uint64_t>(limit - at)) return false;
    box.End = at + static_cast<int64_t>(size);
    return true;
  }

  // The first child of `type` within [begin, end); a damaged header ends the search.
  bool Find(int64_t begin, int64_t end, const char* type, TBox& found) {
    // Caps the walk at 4096 boxes; each box is at least its 8-byte header long, so every step also
    // moves forward.
    constexpr int kMaxBoxes = 4096;
    for (int n = 0; n < kMaxBoxes && begin < end; ++n) {
      if (!Box(begin, end, found)) return false;
      if (std::memcmp(found.Type, type, 4) == 0) return true;
      begin = found.End;
    }
    return false;
  }

  bool Read(int64_t at, void* target, size_t count) {
    // Seeks to an absolute offset on each read, so reads need not come in file order.
    return File && fseeko(File.get(), at, SEEK_SET) == 0 && std::fread(target, 1, count, File.get()) == count;
  }

  int64_t FileSize() const { return Size; }

 private:
  static uint32_t Be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
  }
  std::unique_ptr<std::FILE, TFileClose> File;
  int64_t Size = 0;
};

void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A 3GPP string: UTF-8, or UTF-16 (big-endian) after a byte-order mark; up to its terminator.
std::string ThreeGppString(const std::string& bytes) {
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFE && static_cast<uint8_t>(bytes[1]) == 0xFF) {
    std::string out;
    // A trailing odd byte is dropped; a zero unit ends the text.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      uint32_t c = static_cast<uint8_t>(bytes[i]) << 8 | static_cast<uint8_t>(bytes[i + 1]);
      if (c == 0) break;
      // A high unit followed by a low one joins into one code point: D83D DE00 gives 0x10000 +
      // (0x3D << 10) + 0x200 = 0x1F600.
      if (c >= 0xD800 && c < 0xDC00 && i + 3 < bytes.size()) {
        const uint32_t low = static_cast<uint8_t>(bytes[i + 2]) << 8 | static_cast<uint8_t>(bytes[i + 3]);
        if (low >= 0xDC00 && low < 0xE000) {
          c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
          i += 2;
        } else {
          // An unpaired high unit becomes U+FFFD and the next unit is read on its own.
          c = 0xFFFD;
        }
      } else if (c >= 0xD800 && c < 0xE000) {
        c = 0xFFFD;
      }
      AppendUtf8(out, c);
    }
    return out;
  }
  // Without the byte-order mark the bytes are kept as they are, up to the first zero byte.
  return bytes.substr(0, bytes.find('\0'));
}

}  // namespace

void ReadThreeGppText(const std::string& fileName, TMediaTags& tags) {
  TBoxReader reader(fileName);
  TBoxReader::TBox moov{}, udta{}, box{};
  if (reader.FileSize() <= 0 || !reader.Find(0, reader.FileSize(), "moov", moov) ||
      !reader.Find(moov.Body, moov.End, "udta", udta))
    return;
  // Version and flags (4 bytes) and the language (2 bytes) come before the text.
  constexpr int64_t kTextStart = 6, kMaxText = 64 * 1024;
  // perf comes before auth, so once perf has filled Artist the auth box is skipped.
  const std::pair<const char*, std::string*> kBoxes[] = {
      {"titl", &tags.Title}, {"perf", &tags.Artist}, {"auth", &tags.Artist}, {"dscp", &tags.Comment}};
  for (const auto& [type, field] : kBoxes) {
    // A field already filled, whether by another reader or an earlier box, is kept.
    if (!field->empty() || !reader.Find(udta.Body, udta.End, type, box)) continue;
    const int64_t length = box.End - box.Body - kTextStart;
    // Boxes with no text after the 6-byte prefix, or with more than 64 KiB of it, are passed over.
    if (length <= 0 || length > kMaxText) continue;
    std::string bytes(static_cast<size_t>(length), '\0');
    // A failed read leaves the field empty.
    if (reader.Read(box.Body + kTextStart, bytes.data(), bytes.size())) *field = ThreeGppString(bytes);
  }
}
