// The option dispatcher: the table of named options, the generic store of library options and
// the option defaults.
#include <cstring>
#include <iterator>
#include <limits>

#include "LibrarySet.h"
#include "MessageFormat.h"
#include "OptionHandlers.h"

namespace engine {

namespace {

using handlers::THandler;
using E = TCustomFFmpeg;
using S = const std::string&;

// Listed here only so that they are recognised: the value is ignored and a level-1 log line
// records the name, so these names never reach the generic library store.
void DoNothing(E& e, S name, S) { e.Log(1, "Do nothing: option - " + name); }

// Texts that an empty value leaves unchanged.
template <std::string TCustomFFmpeg::*Field>
void SetText(E& e, S, S value) {
  if (!value.empty()) e.*Field = value;
}
// Unlike SetText, an empty value here clears the field.
template <std::string TCustomFFmpeg::*Field>
void CopyText(E& e, S, S value) {
  e.*Field = value;
}
// Text that is not an integer throws FFMpegException from StrToInt before the field is written, so
// the field keeps its value.
template <int32_t TCustomFFmpeg::*Field>
void SetInt(E& e, S, S value) {
  e.*Field = StrToInt(value);
}
// A flag option: the value text is ignored and the field becomes 1, and only ResetOptions sets it
// back to 0.
template <int32_t TCustomFFmpeg::*Field>
void SetOne(E& e, S, S) {
  e.*Field = 1;
}
template <float TCustomFFmpeg::*Field>
void SetFloat(E& e, S, S value) {
  e.*Field = static_cast<float>(StrToFloat(value));
}
// The table passes 0 for "vframes", 1 for "aframes" and 2 for "dframes", so Kind is the MaxFrames
// slot of that option.
template <int Kind>
void SetMaxFrames(E& e, S, S value) {
  e.MaxFrames[Kind] = StrToInt(value);
}

// Any name other than "newvideo" and "newaudio" adds a subtitle stream, and the table routes only
// "newsubtitle" here. The stream goes to the most recently opened output file.
void NewStream(E& e, S name, S) {
  if (name == "newvideo")
    e.NewVideoStreamOption();
  else if (name == "newaudio")
    e.NewAudioStreamOption();
  else
    e.NewSubtitleStreamOption();
}

// One dispatch row: the exact option name and the handler that receives that name and the value
// text.
struct TOptionEntry {
  const char* Name;
  THandler Handler;
};

// Searched in this order; a name matches only whole, exactly and case-sensitively.
const TOptionEntry OptionTable[] = {
    {"L", DoNothing},
    {"h", DoNothing},
    {"version", DoNothing},
    {"formats", DoNothing},
    {"f", [](E& e, S, S v) { e.SetFormat(v); }},
    {"i", DoNothing},
    {"y", DoNothing},
    {"map", handlers::Map},
    {"map_meta_data", handlers::MapMetaData},
    {"t", handlers::Duration},
    {"fs", [](E& e, S, S v) { e.LimitFileSize = StrToInt64(v); }},
    {"ss", handlers::Duration},
    {"itsoffset", handlers::Duration},
    {"itsscale", handlers::ItsScale},
    {"title", SetText<&E::Title>},
    {"timestamp", handlers::Timestamp},
    {"author", SetText<&E::Author>},
    {"copyright", SetText<&E::Copyright>},
    {"comment", SetText<&E::Comment>},
    {"genre", SetText<&E::Genre>},
    {"album", SetText<&E::Album>},
    {"dframes", SetMaxFrames<2>},
    {"benchmark", DoNothing},
    {"dump", SetOne<&E::PacketDump>},
    {"hex", SetOne<&E::HexDump>},
    {"re", SetOne<&E::RateEmulation>},
    {"loop_input", SetOne<&E::LoopInput>},
    {"loop_output", SetInt<&E::LoopOutput>},
    {"v", [](E& e, S, S v) { e.SetVerbose(StrToInt(v)); }},
    {"target", handlers::Target},
    {"threads", [](E&, S name, S) -> void { throw FFMpegException("TODO: option - " + name); }},
    {"vsync", SetInt<&E::VideoSyncMethod>},
    {"async", SetInt<&E::AudioSyncMethod>},
    {"adrift_threshold", SetFloat<&E::AudioDriftThreshold>},
    {"vglobal", SetInt<&E::VideoGlobalHeader>},
    {"copyts", [](E& e, S, S) { e.CopyTs = true; }},
    {"shortest", SetOne<&E::Shortest>},
    {"dts_delta_threshold", SetFloat<&E::DtsDeltaThreshold>},
    {"programid", SetInt<&E::ProgramId>},
    {"xerror", [](E& e, S, S) { e.ExitOnError = true; }},
    {"b", handlers::BitRate},
    {"vb", handlers::BitRate},
    {"vframes", SetMaxFrames<0>},
    {"r", handlers::FrameRate},
    {"s", handlers::FrameSize},
    {"aspect", handlers::Aspect},
    {"pix_fmt", handlers::PixFmt},
    {"croptop", handlers::Crop},
    {"cropbottom", handlers::Crop},
    {"cropleft", handlers::Crop},
    {"cropright", handlers::Crop},
    {"padtop", handlers::Pad},
    {"padbottom", handlers::Pad},
    {"padleft", handlers::Pad},
    {"padright", handlers::Pad},
    {"padcolor", handlers::PadColor},
    {"intra", SetOne<&E::IntraOnly>},
    {"vn", SetOne<&E::VideoDisabled>},
    {"vdt", SetInt<&E::VideoDiscard>},
    {"qscale", handlers::QScale},
    {"rc_override", CopyText<&E::RcOverride>},
    {"vcodec", handlers::Codec},
    {"me_threshold", SetInt<&E::MeThreshold>},
    {"sameq", SetOne<&E::SameQuality>},
    {"pass", handlers::Pass},
    {"passlogfile", CopyText<&E::PassLogPrefix>},
    {"deinterlace", SetOne<&E::Deinterlace>},
    {"psnr", SetOne<&E::DoPsnr>},
    {"vstats", handlers::Vstats},
    {"vstats_file", handlers::VstatsFile},
    {"vhook", handlers::Vhook},
    {"vfilters", SetText<&E::VideoFilters>},
    {"intra_matrix", handlers::Matrix},
    {"inter_matrix", handlers::Matrix},
    {"top", SetInt<&E::TopFieldFirst>},
    {"dc", SetInt<&E::DcPrecision>},
    {"vtag", handlers::Tag},
    {"newvideo", NewStream},
    {"qphist", SetOne<&E::QpHistogram>},
    {"ab", handlers::BitRate},
    {"aframes", SetMaxFrames<1>},
    {"aq", SetFloat<&E::AudioQScale>},
    {"ar", [](E& e, S, S v) { if (int32_t n = StrToInt(v); n > 0) e.AudioSampleRate = n; }},
    {"ac", [](E& e, S, S v) { if (int32_t n = StrToInt(v); n > 0) e.AudioChannels = n; }},
    {"an", SetOne<&E::AudioDisabled>},
    {"acodec", handlers::Codec},
    {"atag", handlers::Tag},
    {"vol", SetInt<&E::AudioVolume>},
    {"newaudio", NewStream},
    {"alang", CopyText<&E::AudioLanguage>},
    {"sample_fmt", handlers::SampleFmt},
    {"sn", SetOne<&E::SubtitleDisabled>},
    {"scodec", handlers::Codec},
    {"newsubtitle", NewStream},
    {"slang", CopyText<&E::SubtitleLanguage>},
    {"vc", SetInt<&E::VideoChannel>},
    {"tvstd", CopyText<&E::VideoStandard>},
    {"isync", SetOne<&E::InputSync>},
    {"muxdelay", SetFloat<&E::MuxMaxDelay>},
    {"muxpreload", SetFloat<&E::MuxPreload>},
    {"absf", handlers::Bsf},
    {"vbsf", handlers::Bsf},
    {"sbsf", handlers::Bsf},
    {"apre", DoNothing},
    {"vpre", DoNothing},
    {"spre", DoNothing},
};
// Pins the number of rows, so adding or removing a row fails the build until this count is changed
// too.
static_assert(std::size(OptionTable) == 106);

// Options this converter adds to the historic table, looked up after it.
constexpr TOptionEntry OwnOptionTable[] = {
    {"autorotate", handlers::AutoRotate},
    {"metadata", handlers::Metadata},
    {"filetime", handlers::FileTime},
    {"codec_threads", handlers::CodecThreads},
    {"encoder_thread", handlers::EncoderThread},
};

// Option flag masks of the media kinds, in the library's order: video, audio, data, subtitle,
// attachment.
constexpr int KindMasks[5] = {AV_OPT_FLAG_VIDEO_PARAM, AV_OPT_FLAG_AUDIO_PARAM, 0,
                              AV_OPT_FLAG_SUBTITLE_PARAM, 0};

// Names the libraries have since renamed, still used by presets and callers.
const char* CurrentOptionName(const std::string& name) {
  // When no rename applies, the pointer points into the caller's string and is valid only while
  // that string lives. Every caller here copies it into a std::string at once.
  if (name == "gop") return "g";
  return name.c_str();
}

// An option that some muxer (not the bare format context) owns, e.g. "muxrate".
const AVOption* FindMuxerPrivateOption(const char* name) {
  // With AV_OPT_SEARCH_CHILDREN on a fake object, av_opt_find walks the child classes of the
  // format class (the muxers' private classes), and only options flagged for encoding match.
  const AVClass* formatClass = lib::avformat.avformat_get_class();
  const AVOption* o = lib::avutil.av_opt_find(&formatClass, name, nullptr, AV_OPT_FLAG_ENCODING_PARAM,
                                              AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
  return o;
}

// An option that some encoder owns in its private part, e.g. libx264's "crf".
const AVOption* FindEncoderPrivateOption(const char* name) {
  // The same search over the codec class's children, that is the encoders' private classes.
  const AVClass* codecClass = lib::avcodec.avcodec_get_class();
  return lib::avutil.av_opt_find(&codecClass, name, nullptr, AV_OPT_FLAG_ENCODING_PARAM,
                                 AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
}

// Keeps name=value in a text store of private options.
bool StoreText(DictPtr& store, const char* name, const std::string& value) {
  // av_dict_set may create or reallocate the dictionary, so ownership is released for the call and
  // taken back afterwards, even when the call fails. A null store starts a new dictionary.
  AVDictionary* d = store.release();
  int r = lib::avutil.av_dict_set(&d, name, value.c_str(), 0);
  store.reset(d);
  return r >= 0;
}

}  // namespace

// Tells whether a name would be taken by ApplyOption. Names found only after trimming or renaming,
// or found in the libraries, need the library set bound; unbound, only table names are known.
bool TCustomFFmpeg::KnowsOption(const std::string& rawName) {
  // As ApplyOption looks: the table by the name exactly as written, the libraries by it trimmed.
  for (const TOptionEntry& entry : OptionTable)
    if (rawName == entry.Name) return true;
  for (const TOptionEntry& entry : OwnOptionTable)
    if (rawName == entry.Name) return true;
  const std::string trimmed = Trim(rawName);
  if (trimmed.empty() || !libbind::LibrarySetBound()) return false;
  const std::string name = CurrentOptionName(trimmed);
  // A null class knows no name, and flags 0 accept an option of any kind.
  auto inClass = [](const AVClass* c, const char* n) {
    return c && lib::avutil.av_opt_find(&c, n, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ) != nullptr;
  };
  const AVClass* codecClass = lib::avcodec.avcodec_get_class();
  if (inClass(codecClass, name.c_str()) || inClass(lib::avformat.avformat_get_class(), name.c_str()) ||
      inClass(lib::swscale.sws_get_class(), name.c_str()))
    return true;
  // The first-letter rule of ApplyGenericOption: "aflags" is also tried as "flags" in the codec
  // class. A one-letter name is never split.
  if (name.size() > 1 && (name[0] == 'a' || name[0] == 'v' || name[0] == 's') &&
      inClass(codecClass, name.c_str() + 1))
    return true;
  // Last come the private options of any muxer or encoder, the names ApplyGenericOption keeps as
  // text.
  return FindMuxerPrivateOption(name.c_str()) || FindEncoderPrivateOption(name.c_str());
}

void TCustomFFmpeg::ApplyOption(const std::string& name, const std::string& value) {
  // Returns true at the first row whose name matches exactly, so an earlier row shadows a later
  // one with the same name.
  auto apply = [&](const auto& table) {
    for (const TOptionEntry& entry : table)
      if (name == entry.Name) {
        entry.Handler(*this, name, value);
        return true;
      }
    return false;
  };
  // Table names win over library names. The generic store's result is discarded, so a name that no
  // holder accepts is dropped here without an error.
  if (!apply(OptionTable) && !apply(OwnOptionTable)) ApplyGenericOption(name, value);
}

// The holders take plain library options only: a codec context without a codec and a format
// context without a muxer have no private part, so a child search would find nothing there.
// Options that only muxers own are kept as text instead (FormatPrivateOptions), after the
// holders and the first-letter rule had their turn.
bool TCustomFFmpeg::ApplyGenericOption(const std::string& rawName, const std::string& rawValue) {
  // Unlike the tables, the generic path trims both name and value. An empty value is refused
  // rather than stored.
  const std::string trimmedName = Trim(rawName), value = Trim(rawValue);
  if (trimmedName.empty() || value.empty()) return false;
  // Nothing is stored until all three holders exist: the video codec holder, the format holder and
  // the scaler holder.
  if (!CodecDefaults[AVMEDIA_TYPE_VIDEO] || !FormatDefaults || !ScalerDefaults) return false;
  const std::string name = CurrentOptionName(trimmedName);

  const AVOption* accepted = nullptr;
  // The option is looked up in the video holder once per media kind, with that kind's flag mask.
  // When it is found, the value is set in that kind's holder, and accepted keeps the outcome of
  // the last kind that found it.
  for (int k = 0; k < 5; ++k) {
    const AVOption* o = lib::avutil.av_opt_find(CodecDefaults[AVMEDIA_TYPE_VIDEO].get(), name.c_str(),
                                                nullptr, KindMasks[k], 0);
    if (!o) continue;
    accepted = lib::avutil.av_opt_set(CodecDefaults[k].get(), name.c_str(), value.c_str(), 0) >= 0
                   ? o
                   : nullptr;
  }
  // A holder accepts only when it both has the option and takes the value text. A refused value
  // counts as not accepted, so the next holder gets its turn.
  auto trySet = [&](void* holder, const char* optionName) -> const AVOption* {
    const AVOption* o = lib::avutil.av_opt_find(holder, optionName, nullptr, 0, 0);
    if (o && lib::avutil.av_opt_set(holder, optionName, value.c_str(), 0) >= 0) return o;
    return nullptr;
  };
  if (!accepted) accepted = trySet(FormatDefaults.get(), name.c_str());
  if (!accepted) accepted = trySet(ScalerDefaults.get(), name.c_str());
  // "aflags" sets "flags" in the audio holder only and "vflags" in the video holder; names
  // starting with any other letter skip this step.
  if (!accepted && name.size() > 1) {
    int kind = name[0] == 'a' ? AVMEDIA_TYPE_AUDIO
               : name[0] == 'v' ? AVMEDIA_TYPE_VIDEO
               : name[0] == 's' ? AVMEDIA_TYPE_SUBTITLE
                                : -1;
    if (kind >= 0) accepted = trySet(CodecDefaults[kind].get(), name.c_str() + 1);
  }
  if (!accepted) {
    // Stored under o->name, the muxer option's own name, which ApplyCodecOptions later looks up in
    // this text store.
    if (const AVOption* o = FindMuxerPrivateOption(name.c_str()))
      if (StoreText(FormatPrivateOptions, o->name, value)) accepted = o;
  }
  // A name the codec context knows itself is never some encoder's own: a value it refused stays
  // refused.
  const bool codecContextOption =
      lib::avutil.av_opt_find(CodecDefaults[AVMEDIA_TYPE_VIDEO].get(), name.c_str(), nullptr, 0, 0) != nullptr;
  if (!accepted && !codecContextOption) {
    if (const AVOption* o = FindEncoderPrivateOption(name.c_str()))
      if (StoreText(CodecPrivateOptions, o->name, value)) accepted = o;
  }
  if (!accepted) return false;

  // The accepted option's own name is recorded in setting order, and ApplyCodecOptions replays the
  // names in that order. A name set twice is recorded twice, and both replays read the same
  // current value.
  GenericOptionNames.emplace_back(accepted->name);
  // A nonzero "debug" in either holder raises the engine's verbosity to 2, the debug level.
  if (CodecDefaults[AVMEDIA_TYPE_VIDEO]->debug != 0 || FormatDefaults->debug != 0) SetVerbose(2);
  return true;
}

// Takes the same text path as any option, so the number is stored and recorded exactly like typed
// text.
void TCustomFFmpeg::ApplyGenericOptionInt(const std::string& name, int64_t n) {
  ApplyGenericOption(name, std::to_string(n));
}

// Replays every recorded name onto target. The value comes from the defaults holder, read back as
// text, when that holder has the option. Otherwise it comes from the private text store, and then
// only if target or one of its children has the option. toMuxer picks the store by whether
// defaults is the format holder.
void TCustomFFmpeg::ApplyCodecOptions(void* target, void* defaults, int flags) {
  if (!target || !defaults) return;
  const bool toMuxer = defaults == FormatDefaults.get();
  for (const std::string& name : GenericOptionNames) {
    const AVOption* o = lib::avutil.av_opt_find(defaults, name.c_str(), nullptr, 0, 0);
    std::string value;
    if (o) {
      uint8_t* text = nullptr;
      // An option whose value cannot be read back as text is skipped. The buffer that av_opt_get
      // fills is the caller's to free.
      if (lib::avutil.av_opt_get(defaults, name.c_str(), 0, &text) < 0 || !text) continue;
      value = reinterpret_cast<char*>(text);
      lib::avutil.av_free(text);
    } else {
      // A private option: looked up in the target's own private part, where it is set.
      const AVDictionaryEntry* entry =
          lib::avutil.av_dict_get(toMuxer ? FormatPrivateOptions.get() : CodecPrivateOptions.get(),
                                  name.c_str(), nullptr, AV_DICT_MATCH_CASE);
      // For a private option, the flags checked below are those of the option found in target's
      // children, not of any holder.
      o = entry ? lib::avutil.av_opt_find(target, name.c_str(), nullptr, 0, AV_OPT_SEARCH_CHILDREN)
                : nullptr;
      if (!o) continue;
      value = entry->value;
    }
    // The option must carry every bit of flags, so each caller replays only options marked for its
    // use. A value that target refuses is ignored.
    if ((o->flags & flags) != flags) continue;
    lib::avutil.av_opt_set(target, name.c_str(), value.c_str(), AV_OPT_SEARCH_CHILDREN);
  }
}

// Below 0 maps to quiet, 0 to errors only, 1 to info, 2 to debug, and 3 or more to trace.
int VerbosityToLibraryLevel(int32_t verbose) {
  if (verbose < 0) return AV_LOG_QUIET;
  switch (verbose) {
    case 0: return AV_LOG_ERROR;
    case 1: return AV_LOG_INFO;
    case 2: return AV_LOG_DEBUG;
    default: return AV_LOG_TRACE;
  }
}

void TCustomFFmpeg::SetVerbose(int32_t n) {
  Verbose = n;
  const int level = VerbosityToLibraryLevel(n);
  // The libraries' own level is set only once they are bound, while SetLibraryLogLevel is called
  // either way.
  if (libbind::LibrarySetBound()) lib::avutil.av_log_set_level(level);
  libbind::SetLibraryLogLevel(level);
}

// The opened files are left alone: they belong to the engine until Reset, which Prepare runs
// before this, so the file counts are 0 here whenever a task starts afresh.
void TCustomFFmpeg::ResetOptions() {
  // Every option field returns to its default, so settings of one task never carry into the next.
  ExceptionRaised = false;
  // Files and maps.
  StreamMaps.clear();
  MetadataMaps.clear();
  for (auto& row : InputTsScale) row.fill(0.0);
  ForcedInputFormat = nullptr;
  ForcedOutputFormat = nullptr;
  PgmyuvMode = 0;
  // Video.
  FrameWidth = FrameHeight = 0;
  FrameAspect = 0.0f;
  FramePixFmt = -1;
  FramePadTop = FramePadBottom = FramePadLeft = FramePadRight = 0;
  PadColor = {16, 128, 128};
  FrameCropTop = FrameCropBottom = FrameCropLeft = FrameCropRight = 0;
  // The int32 maximum in each MaxFrames slot means no frame limit for that kind.
  MaxFrames.fill(std::numeric_limits<int32_t>::max());
  FrameRate = AVRational{0, 0};
  VideoQScale = 0.0f;
  IntraMatrix.clear();
  InterMatrix.clear();
  RcOverride.clear();
  VideoDisabled = 0;
  VideoDiscard = 0;
  VideoCodecName.clear();
  VideoCopy = 0;
  VideoCodecTag = 0;
  SameQuality = 0;
  Deinterlace = 0;
  TopFieldFirst = -1;
  MeThreshold = 0;
  DcPrecision = 8;
  IntraOnly = 0;
  QpHistogram = 0;
  VideoFilters.clear();
  UseFilterGraph = false;
  RotationMode = rmOff;
  VideoGlobalHeader = 0;
  VideoSyncMethod = -1;
  VideoChannel = 0;
  VideoStandard.clear();
  UsingVhook = false;
  VideoBsfChain.clear();
  // Audio.
  AudioSampleRate = 44100;
  AudioChannels = 2;
  AudioSampleFmt = -1;
  // new_audio_stream sets an audio quality only above this value, so -99999 means no audio q scale
  // was given.
  AudioQScale = -99999.0f;
  AudioDisabled = 0;
  AudioCodecName.clear();
  AudioCopy = 0;
  AudioCodecTag = 0;
  AudioLanguage.clear();
  AudioVolume = 256;
  AudioSyncMethod = 0;
  AudioDriftThreshold = 0.1f;
  AudioBsfChain.clear();
  // Subtitles.
  SubtitleDisabled = 0;
  SubtitleCodecName.clear();
  SubtitleCopy = 0;
  SubtitleLanguage.clear();
  SubtitleBsfChain.clear();
  // Time, muxing, output file.
  RecordingTime = std::numeric_limits<int64_t>::max();
  ExpectedDurationMs = -1;
  StartTime = 0;
  InputTsOffset = 0;
  RecordTimestamp = 0;
  LimitFileSize = 0;
  MuxPreload = 0.5f;
  MuxMaxDelay = 0.7f;
  LoopInput = 0;
  LoopOutput = -1;
  Title.clear();
  Author.clear();
  Copyright.clear();
  Comment.clear();
  Genre.clear();
  Album.clear();
  Year = Track = 0;
  OutputMetadata.clear();
  // AV_NOPTS_VALUE means no file time. OpenOutputFile hands the current value to each output it
  // opens and then restores this default.
  OutputFileTime = AV_NOPTS_VALUE;
  CopyTs = false;
  Shortest = 0;
  InputSync = 0;
  DtsDeltaThreshold = 10.0f;
  ProgramId = 0;
  RateEmulation = 0;
  // Run behaviour and statistics.
  Verbose = 1;
  ThreadCount = 1;
  CodecThreads = -1;
  PipelinedEncoding = 1;
  ExitOnError = false;
  HexDump = PacketDump = 0;
  DoPsnr = 0;
  PassNumber = 0;
  PassLogPrefix.clear();
  VstatsFileName.clear();
  SwsFlags = SWS_BICUBIC;
  // Generic store: the names go; the holders are made afresh by Prepare.
  GenericOptionNames.clear();
  FormatPrivateOptions.reset();
  CodecPrivateOptions.reset();
}

// ---- setters the component calls directly ----

void TCustomFFmpeg::SetStartTimeUs(int64_t t) {
  // Only positive times are taken, so 0 or a negative time leaves the start time as it was.
  if (t > 0) StartTime = t;
}
void TCustomFFmpeg::SetProgramId(int32_t n) {
  // Accepts 0 but not a negative id.
  if (n >= 0) ProgramId = n;
}
void TCustomFFmpeg::SetAudioVolume(int32_t n) {
  if (n >= 0) AudioVolume = n;
}
void TCustomFFmpeg::SetAudioSync(int32_t n) { AudioSyncMethod = n; }
void TCustomFFmpeg::SetVideoSync(int32_t n) { VideoSyncMethod = n; }
void TCustomFFmpeg::SetMuxMaxDelay(float s) {
  if (s > 0) MuxMaxDelay = s;
}
void TCustomFFmpeg::SetMuxPreload(float s) {
  if (s > 0) MuxPreload = s;
}
// Only a positive year or track is taken, and OpenOutputFile writes the tag only when the value is
// above 0.
void TCustomFFmpeg::SetYear(int32_t n) {
  if (n > 0) Year = n;
}
void TCustomFFmpeg::SetTrack(int32_t n) {
  if (n > 0) Track = n;
}
// Like the "title" option, an empty text keeps the previous one.
void TCustomFFmpeg::SetTitle(const std::string& s) {
  if (!s.empty()) Title = s;
}
void TCustomFFmpeg::SetAuthor(const std::string& s) {
  if (!s.empty()) Author = s;
}
void TCustomFFmpeg::SetCopyright(const std::string& s) {
  if (!s.empty()) Copyright = s;
}
void TCustomFFmpeg::SetComment(const std::string& s) {
  if (!s.empty()) Comment = s;
}
void TCustomFFmpeg::SetGenre(const std::string& s) {
  if (!s.empty()) Genre = s;
}
void TCustomFFmpeg::SetAlbum(const std::string& s) {
  if (!s.empty()) Album = s;
}

}  // namespace engine
