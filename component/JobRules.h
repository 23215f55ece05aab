// The conversion-run rules shared by the window and the command line: output naming, the AVI
// parameters and what is filled in from the source's facts. No window code here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MediaTags.h"
#include "OptionRecords.h"

class TAVProbe;

namespace component::jobrules {

inline constexpr const char* kAviLabel = "AVI Video (*.avi)";
inline constexpr const char* kMp4Label = "MP4 Video (*.mp4)";
inline constexpr const char* kMkvLabel = "MKV Video (*.mkv)";
inline constexpr const char* kMp3Label = "MP3 Audio (*.mp3)";
inline constexpr const char* kAudioExtensionList = ".aac .ac3 .mp2 .mp3 .wav .wma .amr .ogg .flac .ra";

// From a format label such as "AVI Video (*.avi)": ".avi" and "AVI Video" ("*" becomes "x").
std::string OutputExtension(const std::string& label);
std::string FormatName(const std::string& label);

// The extension of a file name with its dot (".3gp"), empty when it has none.
std::string FileExtension(const std::string& fileName);

// True when `extension` is one of the entries of the audio extension list, in any letter case.
bool InAudioExtensionList(const std::string& extension);

bool FileExists(const std::string& fileName);
using TExists = std::function<bool(const std::string& fileName)>;

// "clip (AVI Video).avi", then "clip (AVI Video [1]).avi", ...: the first name for which
// `exists` is false.
std::string UniqueOutputName(const std::string& base, const std::string& extension,
                             const std::string& formatName, const TExists& exists = FileExists);

// An output name taken by creating its file, empty. The claim keeps the file open (one descriptor,
// closed with the last copy) so that its inode cannot be reused: the file it created is always told
// from one that someone else creates under the same name once ours is gone. Drop it once the output
// is finished; release it when the output is not wanted.
struct TOutputClaim {
  std::string FileName;  // empty when nothing was claimed
  std::shared_ptr<const int> File;
  explicit operator bool() const { return !FileName.empty(); }
};

// Claims the first free name of the UniqueOutputName sequence by creating it exclusively (mode 0666
// before the umask), so that no other thread or process, the window or the command line, can claim
// it too; a name that exists in any form (file, folder, dangling link) is taken. The file is the
// caller's: it hands the name to the engine, and calls ReleaseOutputName when the conversion fails
// or never starts. Any error other than a taken name ends the search: an empty claim, and `error` =
// "Cannot create the output file NAME: REASON" with the system's reason.
TOutputClaim ClaimOutputName(const std::string& base, const std::string& extension,
                             const std::string& formatName, std::string& error);

// Removes the claimed file if it is still the one the claim created: always (a failed
// conversion's remains), or with `onlyIfEmpty` only when nothing was written to it (a conversion
// that never started). Anything else under that name, another's claim among them, is left alone.
void ReleaseOutputName(const TOutputClaim& claim, bool onlyIfEmpty);

// The file the output is named after: the source itself, or its name inside `folder`.
std::string BaseFileName(const std::string& source, bool sameFolder, const std::string& folder);

// One file to convert, from the files and folders a user gives. A folder stands for every file
// under it, in name order, each folder once (links are followed, but one leading back to a folder
// already walked is not).
struct TSourceItem {
  std::string Source;
  // Inside a given folder: the folders from the given one's name down to the file's ("Phone/2024"
  // for Phone/2024/clip.3gp given as Phone). Outputs mirror it under an output folder.
  std::string Relative;
  bool InFolder = false;
  // Set when the entry cannot be a source: a folder that cannot be read or holds no file at all, a
  // link that leads nowhere or back into the walk. The text names the entry and the reason.
  std::string Problem;
  // A problem that loses nothing (a dead link or a link back into the walk, found inside a folder),
  // as a file that is no media file there.
  bool Minor = false;
};
std::vector<TSourceItem> ExpandSources(const std::vector<std::string>& given);

// The folder an item's output goes into: `outputFolder` with the item's mirrored folders below it,
// or beside the source without an output folder. Empty `outputFolder` means beside the source.
std::string OutputFolderFor(const TSourceItem& item, const std::string& outputFolder);

// The media duration the probe's open file states, in milliseconds; -1 when it states none.
int64_t MediaDurationMs(const TAVProbe& probe);

// An earlier run's output counts as converted when it opens and lasts as long as its source within
// a little (half a second or 2%): an output cut short by a stop or a crash is shorter, and one being
// written has no index or duration yet. `probe` is used and left closed.
bool CompleteOutput(TAVProbe& probe, const std::string& output, int64_t sourceMs);

// The output an earlier run made of a source: the first complete one among the names of the
// UniqueOutputName sequence that exist (a re-run of a stopped run wrote "[1]" beside the cut one).
// Empty when there is none.
std::string ConvertedOutput(TAVProbe& probe, const std::string& base, const std::string& extension,
                            const std::string& formatName, int64_t sourceMs);

// Every file of a list keeps its source, its output and its claim open until its run ends: a long
// list needs every descriptor the system allows the process, not the first thousand or so.
void RaiseOpenFileLimit();

// Creates `folder` with any missing parents; false with a message naming the folder.
bool MakeOutputFolder(const std::string& folder, std::string& error);

// The six fixed parameters of the AVI entry.
void SetAviParameters(TOutputOptions& record);

// What the probe tells of a source: its first audio, video and subtitle stream. -1 means unknown.
struct TSourceFacts {
  bool HasAudio = false;
  int32_t AudioChannels = -1, AudioSampleRate = -1, AudioBitRate = -1;
  bool HasVideo = false;
  int32_t VideoWidth = -1, VideoHeight = -1;
  bool HasSubtitle = false;
  bool BitmapSubtitle = false;  // pictures (DVD, Blu-ray, DVB), not text
  int32_t VideoRotation = 0;  // clockwise degrees the stored pictures turn for display
  TMediaTags Tags;  // the recording date (at worst the file's time), place, title, ...
};

// One entry of the output format list: the window's `selFormat` and the command line's --format
// offer these, in this order; the first is the default.
struct TOutputFormat {
  const char* Key;    // the command line's name: "avi", "mp4", "mkv", "mp3"
  const char* Label;  // gives the extension and the format name
  const char* Summary;  // what it writes, for lists and help texts
  void (*SetParameters)(TOutputOptions& record);
  // Corrects what the source's facts filled in where the encoders need it; may be null.
  void (*FitFilledIn)(TOutputOptions& record, const TSourceFacts& facts);
};
const std::vector<TOutputFormat>& OutputFormats();
// Null for an unknown label or key.
const TOutputFormat* FindFormatByLabel(const std::string& label);
const TOutputFormat* FindFormatByKey(const std::string& key);
// The entry of a label, the first (AVI) for an unknown one.
const TOutputFormat& FormatOrDefault(const std::string& label);

// The facts of the file a probe holds (opened or attached).
TSourceFacts ReadSourceFacts(const TAVProbe& probe);

// The container (the library's muxer name) that a format label's extension stands for: "avi",
// "mp4", "matroska", ...; empty when the extension is not one of ours.
std::string OutputContainer(const std::string& label);

// How an output in `container` shows a rotated source upright: "keep" where the container
// carries the source's display matrix and players turn the pictures by it, "turn" (the pictures
// themselves are turned) everywhere else.
std::string RotationHandling(const std::string& container);

// Sets the record's Rotation for a source with a display rotation, by RotationHandling of the
// label's container; turned pictures of a quarter turn also swap the frame size taken from the
// source. Nothing for a source without rotation or an output without video.
void ApplyRotation(TOutputOptions& record, const std::string& label, const TSourceFacts& facts);

// Gives the record the source's recording date as the output's file time and, as its tags,
// what the label's container can hold: the date (creation time and a date text), the place,
// the title and the other texts, each under the name the container's writer knows.
void ApplyTags(TOutputOptions& record, const std::string& label, const TSourceFacts& facts);

// The output record of one task: defaults, no video for audio outputs and audio sources, the
// label's fixed parameters, then what is still open from the source's facts, and its tags.
TOutputOptions TargetRecord(const std::string& label, const std::string& sourceFileName,
                            const TSourceFacts& facts);

}  // namespace component::jobrules
