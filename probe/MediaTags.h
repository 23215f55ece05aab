// What a recording tells of itself: when and where it was made, its title and a few other tags,
// and the texts these are written in (ISO 8601 dates, ISO 6709 places).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A moment with the time zone it was recorded in, when that is known.
struct TRecordingDate {
  bool Known = false;
  int64_t Seconds = 0;      // since 1970-01-01 00:00 UTC
  int32_t ZoneMinutes = 0;  // local time minus UTC where it was recorded; 0 when unknown
  bool HasZone = false;
  // Where it came from: "creation_time" (the container's), "stream" (a stream's creation time),
  // "date_tag" (a QuickTime or 3GPP date text) or "file_time" (the file's modification time).
  std::string Origin;
};

// A place as phones record it (WGS 84 degrees, metres above sea level).
struct TRecordingPlace {
  bool Known = false;
  double Latitude = 0, Longitude = 0;
  bool HasAltitude = false;
  double Altitude = 0;
};

struct TMediaTags {
  TRecordingDate Date;
  TRecordingPlace Place;
  std::string Title, Artist, Comment, Make, Model;  // empty when the file has none
};

// "2019-07-14T12:30:00+02:00", also with a blank for the "T", a fraction of a second, "Z",
// "+0200" or "+02" as the zone, or no zone (read as UTC, HasZone false). Seconds may be left out.
// A date without a time, a year alone or anything else that is not a whole date and time is
// refused: a year would put a clip on the first of January.
bool ParseIsoDateTime(std::string_view text, TRecordingDate& date);

// The local time where it was recorded with its zone ("2019-07-14T12:30:00+02:00"), or UTC
// with "Z" when the zone is unknown.
std::string FormatIsoDateTime(const TRecordingDate& date);
// UTC in the form the codec libraries write creation times: "2019-07-14T10:30:00.000000Z".
std::string FormatCreationTime(int64_t seconds);
// UTC without a zone, as ID3 dates are written: "2019-07-14T10:30:00".
std::string FormatUtcDateTime(int64_t seconds);

// ISO 6709 as phones and the codec libraries write it: "+48.8584+002.2945+035.000/" (degrees,
// also in the degree-minute and degree-minute-second forms; the altitude may be missing).
// False for text that is not such a place or lies outside the globe's ranges.
bool ParseIso6709(std::string_view text, TRecordingPlace& place);
std::string FormatIso6709(const TRecordingPlace& place);

// The 3GPP text boxes of a file's movie user data (titl, perf, auth, dscp), which the codec
// library's reader passes over: title, artist (perf, else auth) and comment fill those fields of
// `tags` that are still empty. Reads only box headers and small boxes, within the file's size;
// a file that is no such movie, or cannot be read, leaves `tags` as it was.
void ReadThreeGppText(const std::string& fileName, TMediaTags& tags);
