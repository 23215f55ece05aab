#include "JobRules.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <system_error>

#include "AVProbe.h"
#include "Functions.h"

namespace component::jobrules {

namespace fs = std::filesystem;

std::string OutputExtension(const std::string& label) {
  size_t open = label.find('(');
  if (open == std::string::npos || open + 2 > label.size()) return {};
  size_t close = label.find(')', open + 2);
  return label.substr(open + 2, close == std::string::npos ? std::string::npos : close - open - 2);
}

std::string FormatName(const std::string& label) {
  size_t open = label.find(" (");
  std::string name = label.substr(0, open);
  std::replace(name.begin(), name.end(), '*', 'x');
  return name;
}

std::string FileExtension(const std::string& fileName) {
  size_t slash = fileName.rfind('/');
  size_t dot = fileName.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return fileName.substr(dot);
}

bool InAudioExtensionList(const std::string& extension) {
  // Whole entries only: a substring test would count "" (no extension) or ".a" as audio and
  // silently drop the video of such files.
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::istringstream list(kAudioExtensionList);
  const std::string wanted = lower(extension);
  for (std::string entry; list >> entry;)
    if (entry == wanted) return true;
  return false;
}

bool FileExists(const std::string& fileName) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(fileName, ec)) && !ec;
}

namespace {

std::string NumberedName(const std::string& stem, const std::string& formatName, const std::string& extension,
                         uint64_t n) {
  if (n == 0) return stem + " (" + formatName + ")" + extension;
  return stem + " (" + formatName + " [" + std::to_string(n) + "])" + extension;
}

}  // namespace

std::string UniqueOutputName(const std::string& base, const std::string& extension,
                             const std::string& formatName, const TExists& exists) {
  std::string ext = FileExtension(base);
  std::string stem = base.substr(0, base.size() - ext.size());
  std::string candidate = NumberedName(stem, formatName, extension, 0);
  for (uint64_t n = 1; exists(candidate); ++n) candidate = NumberedName(stem, formatName, extension, n);
  return candidate;
}

TOutputClaim ClaimOutputName(const std::string& base, const std::string& extension,
                             const std::string& formatName, std::string& error) {
  const std::string ext = FileExtension(base);
  const std::string stem = base.substr(0, base.size() - ext.size());
  // The owner exists before the descriptor does, so that nothing can fail in between.
  std::shared_ptr<int> file(new int(-1), [](const int* held) {
    if (*held >= 0) ::close(*held);
    delete held;
  });
  for (uint64_t n = 0;; ++n) {
    const std::string candidate = NumberedName(stem, formatName, extension, n);
    int cause = 0;
    do {
      *file = ::open(candidate.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
      cause = *file < 0 ? errno : 0;
    } while (cause == EINTR);
    if (cause == EEXIST) continue;
    if (cause != 0) {
      error = "Cannot create the output file " + candidate + ": " + std::system_category().message(cause);
      return {};
    }
    return {candidate, std::move(file)};
  }
}

void ReleaseOutputName(const TOutputClaim& claim, bool onlyIfEmpty) {
  if (!claim || !claim.File) return;
  struct stat created {}, named {};
  if (::fstat(*claim.File, &created) != 0 || ::lstat(claim.FileName.c_str(), &named) != 0) return;
  if (!S_ISREG(named.st_mode) || named.st_dev != created.st_dev || named.st_ino != created.st_ino) return;
  if (onlyIfEmpty && named.st_size != 0) return;
  ::unlink(claim.FileName.c_str());
}

std::string BaseFileName(const std::string& source, bool sameFolder, const std::string& folder) {
  if (sameFolder) return source;
  std::string name = fs::path(source).filename().string();
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

namespace {

struct TWalk {
  std::vector<TSourceItem>& Items;
  std::set<std::pair<dev_t, ino_t>> Walked;

  void Folder(const fs::path& folder, const std::string& relative) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    if (ec) {
      Items.push_back({folder.string(), relative, true, "Cannot read the folder " + folder.string() + ": " + ec.message()});
      return;
    }
    std::sort(names.begin(), names.end());
    // The root folder has no name of its own: its tree goes straight into the output folder.
    for (const std::string& name : names) Entry(folder / name, relative.empty() ? name : relative + "/" + name, relative);
  }
  void Entry(const fs::path& path, const std::string& relativePath, const std::string& relative) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      const int error = errno;
      Items.push_back({path.string(), relative, true, path.string() + ": " + std::system_category().message(error), true});
      return;
    }
    if (!S_ISDIR(info.st_mode)) {
      Items.push_back({path.string(), relative, true, {}});
      return;
    }
    if (!Walked.insert({info.st_dev, info.st_ino}).second) {
      Items.push_back({path.string(), relative, true, path.string() + ": a link to a folder already converted", true});
      return;
    }
    Folder(path, relativePath);
  }
};

// The name a given folder's tree takes under the output folder: its own, also when given as "."
// or "Phone/".
std::string TreeName(const std::string& folder) {
  fs::path name = fs::path(folder).lexically_normal().filename();
  if (name.empty() || name == "." || name == "..") {
    std::error_code ec;
    name = fs::canonical(folder, ec).filename();
  }
  return name.string();
}

}  // namespace

std::vector<TSourceItem> ExpandSources(const std::vector<std::string>& given) {
  std::vector<TSourceItem> items;
  for (const std::string& entry : given) {
    struct stat info {};
    if (::stat(entry.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      items.push_back({entry, {}, false, {}});
      continue;
    }
    // Each given folder is walked in full: one given twice is converted twice, as a file given twice.
    TWalk walk{items, {{info.st_dev, info.st_ino}}};
    const size_t before = items.size();
    walk.Folder(entry, TreeName(entry));
    if (items.size() == before) items.push_back({entry, {}, false, entry + ": no files in the folder"});
  }
  return items;
}

std::string OutputFolderFor(const TSourceItem& item, const std::string& outputFolder) {
  if (outputFolder.empty()) return fs::path(item.Source).parent_path().string();
  if (!item.InFolder) return outputFolder;
  return (fs::path(outputFolder) / item.Relative).string();
}

int64_t MediaDurationMs(const TAVProbe& probe) {
  const AVFormatContext* context = probe.FormatContext();
  if (!context || context->duration <= 0) return -1;
  return context->duration / 1000;
}

bool CompleteOutput(TAVProbe& probe, const std::string& output, int64_t sourceMs) {
  if (sourceMs <= 0 || !probe.OpenMedia(output)) return false;
  const int64_t outputMs = MediaDurationMs(probe);
  probe.CloseMedia();
  return outputMs > 0 && std::llabs(outputMs - sourceMs) <= std::max<int64_t>(500, sourceMs / 50);
}

std::string ConvertedOutput(TAVProbe& probe, const std::string& base, const std::string& extension,
                            const std::string& formatName, int64_t sourceMs) {
  std::string found;
  UniqueOutputName(base, extension, formatName, [&](const std::string& name) {
    if (!FileExists(name)) return false;  // the names after the first free one were never written
    if (!CompleteOutput(probe, name, sourceMs)) return true;
    found = name;
    return false;
  });
  return found;
}

void RaiseOpenFileLimit() {
  if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

bool MakeOutputFolder(const std::string& folder, std::string& error) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!ec && fs::is_directory(folder, ec)) return true;
  error = "Cannot create the output folder " + folder + ": " +
          (ec ? ec.message() : std::string("a file of that name is in the way"));
  return false;
}

void SetAviParameters(TOutputOptions& record) {
  record.VideoCodec = "msmpeg4v2";
  record.AudioCodec = "pcm_s16le";
  record.AudioChannels = 2;
  record.AudioRate = 44100;
  record.VideoBitRate = 1200000;
  record.AudioBitRate = 128000;
}

namespace {

// H.264 at constant quality: the rate follows the picture, so there is no bit rate of its own
// (0 also keeps the probe's 1,500,000 from being filled in). yuv420p is what every player decodes.
constexpr const char* kH264Options = "crf=23\npreset=fast\npix_fmt=yuv420p";

void SetH264AacParameters(TOutputOptions& record) {
  record.VideoCodec = "libx264";
  record.VideoBitRate = 0;
  record.AudioCodec = "aac";
  record.AudioChannels = 2;
  record.AudioBitRate = 128000;
  record.ExtraOptions = kH264Options;
}

void SetMp4Parameters(TOutputOptions& record) {
  SetH264AacParameters(record);
  // The index goes to the front so that the file plays while it downloads. Subtitles stay out:
  // MP4 holds only mov_text, which bitmap subtitles cannot become.
  record.ExtraOptions += "\nmovflags=+faststart";
  record.NoSubtitle = true;
}

void SetMkvParameters(TOutputOptions& record) { SetH264AacParameters(record); }

void SetMp3Parameters(TOutputOptions& record) {
  record.AudioCodec = "libmp3lame";
  record.AudioBitRate = 192000;
  // Fixed like the AVI entry's: LAME takes one or two channels and a few rates only.
  record.AudioChannels = 2;
  record.AudioRate = 44100;
  record.NoVideo = true;
  record.NoSubtitle = true;
}

// The engine takes even frame sizes only (yuv420p halves both sides of the colour planes), so an
// odd side of the source is rounded down to even: one line or column less, scaled away, instead
// of a file refused.
void FitEvenFrameSize(TOutputOptions& record, const TSourceFacts&) {
  size_t x = record.FrameSize.find('x');
  if (x == std::string::npos) return;
  try {
    int w = std::stoi(record.FrameSize.substr(0, x)), h = std::stoi(record.FrameSize.substr(x + 1));
    if (w < 2 || h < 2) return;
    record.FrameSize = std::to_string(w & ~1) + "x" + std::to_string(h & ~1);
  } catch (const std::exception&) {
  }
}

// The AAC encoder takes the MPEG-4 rates only; any other rate becomes 48000 Hz.
void FitAacRate(TOutputOptions& record, const TSourceFacts&) {
  static const int32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                   22050, 16000, 12000, 11025, 8000,  7350};
  if (record.AudioRate > 0 && std::find(std::begin(kRates), std::end(kRates), record.AudioRate) ==
                                  std::end(kRates))
    record.AudioRate = 48000;
}

void FitH264Aac(TOutputOptions& record, const TSourceFacts& facts) {
  FitEvenFrameSize(record, facts);
  FitAacRate(record, facts);
}

void FitMkv(TOutputOptions& record, const TSourceFacts& facts) {
  FitH264Aac(record, facts);
  // Text subtitles of every kind become ASS, Matroska's own, which keeps their styling; pictures
  // cannot become text and are copied, which Matroska holds as they are.
  record.ExtraOptions += facts.BitmapSubtitle ? "\nscodec=copy" : "\nscodec=ass";
}

}  // namespace

const std::vector<TOutputFormat>& OutputFormats() {
  static const std::vector<TOutputFormat> formats = {
      {"avi", kAviLabel, "MS-MPEG4 v2 video at 1200 kbit/s, 16-bit PCM stereo 44100 Hz",
       SetAviParameters, FitEvenFrameSize},
      {"mp4", kMp4Label,
       "H.264 (libx264, CRF 23, preset fast, yuv420p), AAC 128 kbit/s stereo, index at the front",
       SetMp4Parameters, FitH264Aac},
      {"mkv", kMkvLabel, "H.264 and AAC as mp4, subtitles kept (text as ASS, pictures as they are)", SetMkvParameters, FitMkv},
      {"mp3", kMp3Label, "MP3 (libmp3lame) 192 kbit/s stereo 44100 Hz, sound only", SetMp3Parameters,
       nullptr},
  };
  return formats;
}

const TOutputFormat* FindFormatByLabel(const std::string& label) {
  for (const TOutputFormat& format : OutputFormats())
    if (label == format.Label) return &format;
  return nullptr;
}

const TOutputFormat* FindFormatByKey(const std::string& key) {
  for (const TOutputFormat& format : OutputFormats())
    if (key == format.Key) return &format;
  return nullptr;
}

const TOutputFormat& FormatOrDefault(const std::string& label) {
  const TOutputFormat* format = FindFormatByLabel(label);
  return format ? *format : OutputFormats().front();
}

TSourceFacts ReadSourceFacts(const TAVProbe& probe) {
  TSourceFacts facts;
  if (probe.AudioStreamCount() > 0) {
    TAudioProbeInfo audio;
    probe.ReadFirstAudioInfo(audio);
    facts.HasAudio = true;
    facts.AudioChannels = audio.Channels;
    facts.AudioSampleRate = audio.SampleRate;
    facts.AudioBitRate = audio.BitRate;
  }
  if (probe.VideoStreamCount() > 0) {
    TVideoProbeInfo video;
    probe.ReadFirstVideoInfo(video);
    facts.HasVideo = true;
    facts.VideoWidth = video.Width;
    facts.VideoHeight = video.Height;
    facts.VideoRotation = video.Rotation;
  }
  facts.Tags = probe.ReadMediaTags();
  const AVFormatContext* context = probe.FormatContext();
  const int subtitle = probe.FirstSubtitleStream();
  if (probe.SubtitleStreamCount() > 0 && context && subtitle >= 0 &&
      static_cast<unsigned>(subtitle) < context->nb_streams) {
    facts.HasSubtitle = true;
    const AVCodecDescriptor* codec = lib::avcodec.avcodec_descriptor_get(context->streams[subtitle]->codecpar->codec_id);
    facts.BitmapSubtitle = codec && (codec->props & AV_CODEC_PROP_BITMAP_SUB);
  }
  return facts;
}

std::string OutputContainer(const std::string& label) {
  static const std::pair<const char*, const char*> kContainers[] = {
      {".avi", "avi"}, {".mp4", "mp4"}, {".mov", "mov"}, {".mkv", "matroska"}, {".mp3", "mp3"}};
  const std::string extension = OutputExtension(label);
  for (const auto& [ext, container] : kContainers)
    if (extension == ext) return container;
  return {};
}

std::string RotationHandling(const std::string& container) {
  // Matroska has a place for it, but the library's Matroska muxer (FFmpeg 5.1) drops the display
  // matrix: its pictures are turned like those of containers without one.
  return container == "mp4" || container == "mov" ? "keep" : "turn";
}

void ApplyRotation(TOutputOptions& record, const std::string& label, const TSourceFacts& facts) {
  if (record.NoVideo || facts.VideoRotation % 360 == 0) return;
  record.Rotation = RotationHandling(OutputContainer(label));
  const std::string stored = std::to_string(facts.VideoWidth) + "x" + std::to_string(facts.VideoHeight);
  if (record.Rotation == "turn" && facts.VideoRotation % 180 != 0 && record.FrameSize == stored)
    record.FrameSize = std::to_string(facts.VideoHeight) + "x" + std::to_string(facts.VideoWidth);
}

void ApplyTags(TOutputOptions& record, const std::string& label, const TSourceFacts& facts) {
  const TMediaTags& tags = facts.Tags;
  const std::string container = OutputContainer(label);
  const bool movie = container == "mp4" || container == "mov", matroska = container == "matroska";
  std::string lines;
  auto add = [&lines](const char* key, std::string value) {
    if (value.empty()) return;
    // One line each: a line break inside a text would start another tag.
    std::replace_if(value.begin(), value.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    lines += (lines.empty() ? "" : "\n") + (key + ("=" + value));
  };
  if (tags.Date.Known) {
    record.FileTime = FormatIsoDateTime(tags.Date);
    if (movie || matroska) add("creation_time", FormatCreationTime(tags.Date.Seconds));
    // The date texts keep the zone where one can be written: ID3's recording time is UTC.
    if (container == "mp3")
      add("date", FormatUtcDateTime(tags.Date.Seconds));
    else if (!container.empty())
      add(matroska ? "DATE_RECORDED" : "date", FormatIsoDateTime(tags.Date));
  }
  if (tags.Place.Known && (movie || matroska)) add("location", FormatIso6709(tags.Place));
  if (!container.empty()) {
    add("title", tags.Title);
    add("artist", tags.Artist);
    add("comment", tags.Comment);
  }
  // The MP4 writer's list of tags has no place for the camera.
  if (container == "mov" || matroska) {
    add("make", tags.Make);
    add("model", tags.Model);
  }
  record.Metadata = lines;
}

TOutputOptions TargetRecord(const std::string& label, const std::string& sourceFileName,
                            const TSourceFacts& facts) {
  TOutputOptions record;
  // A source without any video stream converts to audio only: asking the engine for the
  // frame size it does not have ("-1x-1") would refuse the whole file.
  if (InAudioExtensionList(OutputExtension(label)) ||
      InAudioExtensionList(FileExtension(sourceFileName)) || !facts.HasVideo)
    record.NoVideo = true;
  const TOutputFormat* format = FindFormatByLabel(label);
  if (format) format->SetParameters(record);
  if (facts.HasAudio) {
    if (record.AudioChannels == -1) record.AudioChannels = facts.AudioChannels;
    if (record.AudioRate == -1) record.AudioRate = facts.AudioSampleRate;
    if (record.AudioBitRate == -1) record.AudioBitRate = facts.AudioBitRate;
  }
  if (!record.NoVideo) {
    if (record.FrameSize.empty() && facts.VideoWidth > 0 && facts.VideoHeight > 0)
      record.FrameSize = std::to_string(facts.VideoWidth) + "x" + std::to_string(facts.VideoHeight);
    if (record.VideoBitRate == -1) record.VideoBitRate = 1500000;
  }
  ApplyRotation(record, label, facts);
  if (format && format->FitFilledIn) format->FitFilledIn(record, facts);
  ApplyTags(record, label, facts);
  return record;
}

}  // namespace component::jobrules
