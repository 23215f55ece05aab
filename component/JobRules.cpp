#include "JobRules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "AVProbe.h"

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

TOutputOptions TargetRecord(const std::string& label, const std::string& sourceFileName,
                            const TSourceFacts& facts) {
  TOutputOptions record;
  // A source without any video stream converts to audio only: asking the engine for the
  // frame size it does not have ("-1x-1") would refuse the whole file.
  if (InAudioExtensionList(OutputExtension(label)) ||
      InAudioExtensionList(FileExtension(sourceFileName)) || !facts.HasVideo)
    record.NoVideo = true;
  if (label == kAviLabel) SetAviParameters(record);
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
  return record;
}

}  // namespace component::jobrules
