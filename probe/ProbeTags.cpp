// The recording's own tags: what the codec library's reader exposes, and the 3GPP texts it
// passes over.
#include <sys/stat.h>

#include <cstring>
#include <initializer_list>

#include "AVProbe.h"
#include "Functions.h"

namespace {

// The first of `keys` the dictionary holds (in any letter case, as Matroska writes its tags in
// capitals) that `accept` takes.
template <typename Accept>
bool FirstTag(const AVDictionary* tags, std::initializer_list<const char*> keys, Accept accept) {
  for (const char* key : keys) {
    const AVDictionaryEntry* entry = lib::avutil.av_dict_get(tags, key, nullptr, 0);
    if (entry && entry->value && accept(entry->value)) return true;
  }
  return false;
}

void FirstText(const AVDictionary* tags, std::initializer_list<const char*> keys, std::string& field) {
  FirstTag(tags, keys, [&field](const char* value) {
    if (!*value) return false;
    field = value;
    return true;
  });
}

}  // namespace

TMediaTags TAVProbe::ReadMediaTags() const {
  TMediaTags tags;
  if (!Context) return tags;
  const AVDictionary* file = Context->metadata;

  TRecordingDate& date = tags.Date;
  auto creation = [&date](const char* origin) {
    return [&date, origin](const char* value) {
      if (!ParseIsoDateTime(value, date)) return false;
      // UTC by definition: it says nothing of the zone the clip was filmed in.
      date.HasZone = false;
      date.ZoneMinutes = 0;
      date.Origin = origin;
      return true;
    };
  };
  if (!FirstTag(file, {"creation_time"}, creation("creation_time")))
    for (unsigned i = 0; i < Context->nb_streams; ++i)
      if (FirstTag(Context->streams[i]->metadata, {"creation_time"}, creation("stream"))) break;
  // QuickTime's date texts (Apple's key, then the one of "©day") carry the zone the clip was
  // filmed in; a creation time is UTC and takes the zone from them.
  TRecordingDate tagged;
  FirstTag(file, {"com.apple.quicktime.creationdate", "date", "DATE_RECORDED"},
           [&tagged](const char* value) { return ParseIsoDateTime(value, tagged); });
  if (!date.Known && tagged.Known) {
    date = tagged;
    date.Origin = "date_tag";
  } else if (date.Known && tagged.HasZone) {
    date.ZoneMinutes = tagged.ZoneMinutes;
    date.HasZone = true;
  }
  struct stat info {};
  if (!date.Known && Context->url && ::stat(Context->url, &info) == 0 && info.st_mtim.tv_sec > 0) {
    date.Known = true;
    date.Seconds = info.st_mtim.tv_sec;
    date.Origin = "file_time";
  }

  FirstTag(file, {"location", "com.apple.quicktime.location.ISO6709"},
           [&tags](const char* value) { return ParseIso6709(value, tags.Place); });
  FirstText(file, {"title", "com.apple.quicktime.title"}, tags.Title);
  FirstText(file, {"artist", "author", "com.apple.quicktime.author"}, tags.Artist);
  FirstText(file, {"comment", "description", "com.apple.quicktime.comment"}, tags.Comment);
  FirstText(file, {"make", "com.apple.quicktime.make"}, tags.Make);
  FirstText(file, {"model", "com.apple.quicktime.model"}, tags.Model);
  // The library's MP4 reader knows "loci" but not the 3GPP texts beside it.
  if (Context->iformat && Context->iformat->name && std::strstr(Context->iformat->name, "3gp") && Context->url)
    ReadThreeGppText(Context->url, tags);
  return tags;
}
