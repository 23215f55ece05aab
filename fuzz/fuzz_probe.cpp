// Arbitrary bytes opened by the probe, with every fact it offers read back.
#include <cstdint>
#include <cmath>
#include <cstring>
#include <string>

#include "AVProbe.h"
#include "FuzzScratch.h"
#include "Functions.h"
#include "LibraryLoader.h"

namespace {

// Values are folded in here so the reads cannot be optimised away.
volatile uint64_t Sink;

// Multiplies by 31 before adding, so the order of values matters: folding 3 and then 4 into a zero
// Sink gives 3 and then 97. The write goes to a volatile, so every read that feeds it must really
// happen.
void Fold(uint64_t value) { Sink = Sink * 31 + value; }

template <size_t N>
void CheckText(const char (&text)[N], const char* what) {
  // Only the last byte of the fixed array is checked. A zero there keeps the strlen below inside
  // the array even when no earlier byte ends the text.
  if (text[N - 1] != 0) qvfuzz::Broken(what);
  Fold(std::strlen(text));
}

// Works for both the audio and the video info, because it uses only the members they share. Each
// raw time is XORed with its converted value, so both are read.
template <typename TInfo>
void FoldCommon(const TInfo& info) {
  CheckText(info.Language, "language text not terminated");
  CheckText(info.CodecName, "codec name not terminated");
  Fold(static_cast<uint64_t>(info.StartTimeRaw) ^ static_cast<uint64_t>(info.StartTime));
  Fold(static_cast<uint64_t>(info.DurationRaw) ^ static_cast<uint64_t>(info.Duration));
  Fold(static_cast<uint64_t>(info.BitRate));
}

void ReadAudio(const TAVProbe& probe, int index) {
  TAudioProbeInfo info;
  std::memset(&info, 0x5A, sizeof info);  // every field must be written
  // The index may be -1, the stream count, or a stream of another kind. The result is not checked;
  // the call only has to cope with any such index.
  probe.ReadAudioInfo(index, info);
  FoldCommon(info);
  Fold(static_cast<uint64_t>(info.Channels) + info.SampleRate + info.SampleFormat);
}

void ReadVideo(const TAVProbe& probe, int index) {
  TVideoProbeInfo info;
  std::memset(&info, 0x5A, sizeof info);
  probe.ReadVideoInfo(index, info);
  FoldCommon(info);
  Fold(static_cast<uint64_t>(info.Width) + info.Height + info.PixelFormat);
  Fold(static_cast<uint64_t>(info.FrameRateNum) + info.FrameRateDen);
  // The ratio is scaled and cut to whole thousandths, so 1.777f gives 1777. It goes through
  // int64_t first, so a negative ratio turns into a wrapped unsigned value rather than being
  // converted to unsigned directly.
  Fold(static_cast<uint64_t>(static_cast<int64_t>(info.DisplayAspectRatio * 1000.0f)));
}

// A first stream must exist exactly when the count of its kind is positive. A count of 0 with a
// first of -1 passes; a count of 2 with a first of -1 stops the run.
void CheckFirst(const TAVProbe& probe, int first, int count, AVMediaType kind, const char* what) {
  if ((count > 0) != (first >= 0)) qvfuzz::Broken(what);
  if (first < 0) return;
  // The bound is tested first so that streams[first] is only read in range.
  if (first >= probe.StreamCount() ||
      probe.FormatContext()->streams[first]->codecpar->codec_type != kind)
    qvfuzz::Broken(what);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TAVProbe probe;
  // The probes made per input in LLVMFuzzerTestOneInput never bind libraries themselves, so every
  // input relies on this one binding at start-up.
  if (!probe.BindProbeLibraries(libbind::ExecutableLibDir(), true)) {
    std::fprintf(stderr, "fuzz_probe: %s\n", probe.LastError().c_str());
    std::abort();
  }
  lib::avutil.av_log_set_level(AV_LOG_QUIET);
  // Creating the folder here registers its removal at exit before any input runs.
  qvfuzz::ScratchDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = qvfuzz::WriteInput(data, size, "input.3gp");
  TAVProbe probe;
  if (!probe.OpenMedia(path)) {
    if (probe.LastError().empty()) qvfuzz::Broken("a failed open says nothing");
    // A failed open must leave the same state as a closed probe: no context and a stream count of
    // -1.
    if (probe.FormatContext() || probe.StreamCount() != -1) qvfuzz::Broken("a failed open left media");
    return 0;
  }
  const AVFormatContext* context = probe.FormatContext();
  if (!context) qvfuzz::Broken("an open probe without a context");
  const int streams = probe.StreamCount();
  if (streams != static_cast<int>(context->nb_streams)) qvfuzz::Broken("stream count");
  if (probe.ProgramCount() != static_cast<int>(context->nb_programs)) qvfuzz::Broken("program count");
  // Audio, video and subtitle counts may add up to fewer than the streams, since other stream
  // kinds exist.
  if (probe.AudioStreamCount() + probe.VideoStreamCount() + probe.SubtitleStreamCount() > streams)
    qvfuzz::Broken("kinds counted past the streams");
  CheckFirst(probe, probe.FirstAudioStream(), probe.AudioStreamCount(), AVMEDIA_TYPE_AUDIO, "first audio");
  CheckFirst(probe, probe.FirstVideoStream(), probe.VideoStreamCount(), AVMEDIA_TYPE_VIDEO, "first video");
  CheckFirst(probe, probe.FirstSubtitleStream(), probe.SubtitleStreamCount(), AVMEDIA_TYPE_SUBTITLE,
             "first subtitle");
  if (probe.MediaFileName() != path) qvfuzz::Broken("file name");

  // Every stream asked as both kinds (the wrong kind is refused), the first of each, and past the end.
  for (int i = -1; i <= streams; ++i) {
    ReadAudio(probe, i);
    ReadVideo(probe, i);
  }
  Fold(static_cast<uint64_t>(context->duration) ^ static_cast<uint64_t>(context->start_time));
  Fold(static_cast<uint64_t>(context->bit_rate));
  if (context->iformat && context->iformat->name) Fold(std::strlen(context->iformat->name));
  // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry. Passing the previous entry
  // continues after it, and null ends the walk.
  for (const AVDictionaryEntry* entry = nullptr;
       (entry = lib::avutil.av_dict_get(context->metadata, "", entry, AV_DICT_IGNORE_SUFFIX));)
    Fold(std::strlen(entry->key) + std::strlen(entry->value));

  // The tags, the box walk over the file's own bytes among them; what is read must write back.
  const TMediaTags tags = probe.ReadMediaTags();
  Fold(tags.Title.size() + tags.Artist.size() + tags.Comment.size() + tags.Make.size() + tags.Model.size());
  TRecordingDate again;
  // A known date must survive formatting and parsing with the same Seconds.
  if (tags.Date.Known && (!ParseIsoDateTime(FormatIsoDateTime(tags.Date), again) || again.Seconds != tags.Date.Seconds))
    qvfuzz::Broken("recording date");
  TRecordingPlace there;
  // For the place, only the range and a successful parse of its formatted text are checked. The
  // parsed values are not compared.
  if (tags.Place.Known && (std::fabs(tags.Place.Latitude) > 90 || std::fabs(tags.Place.Longitude) > 180 ||
                           !ParseIso6709(FormatIso6709(tags.Place), there)))
    qvfuzz::Broken("recording place");

  probe.CloseMedia();
  // Closing must bring back the state of a failed open.
  if (probe.FormatContext() || probe.StreamCount() != -1 || probe.AudioStreamCount() != -1)
    qvfuzz::Broken("closed probe still shows media");
  return 0;
}
