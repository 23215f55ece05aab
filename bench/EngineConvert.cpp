/*
 * Builds the option lists for one-threaded, threaded and verified runs, and converts one file
 * through the engine with the application's AVI or MP4 parameters. Each conversion first binds the
 * library set, then prepares the engine and opens the input. The format's parameters go in next,
 * then the caller's options in order, so a caller option of the same name is applied last. The
 * output is opened only after every option is in. Once Start returns, the result is read from the
 * engine's flags.
 */
#include "EngineConvert.h"

#include "FFmpeg.h"
#include "LibrarySet.h"

namespace bench {

const TOptionList& OneThreadOptions() {
  static const TOptionList options = {{"codec_threads", "1"}, {"encoder_thread", "0"}};
  return options;
}

const TOptionList& VerifiedOptions() {
  // Built once from the one-thread list plus the bench's own "verify" entry, so both lists share
  // their threading entries.
  static const TOptionList options = [] {
    TOptionList o = OneThreadOptions();
    o.emplace_back("verify", "1");
    return o;
  }();
  return options;
}

const TOptionList& ThreadedOptions() {
  static const TOptionList options = {{"codec_threads", "auto"}, {"encoder_thread", "1"}};
  return options;
}

std::string ConvertWithEngine(const std::string& libDir, const std::string& source,
                              const std::string& target, const std::string& format,
                              const TOptionList& options) {
  // The library set is bound before the engine is touched; if binding fails, its error text
  // becomes the result.
  if (!libbind::BindLibrarySet(libDir, true)) return libbind::LibrarySetError();
  engine::TFFmpeg ffmpeg;
  bool verify = false;
  ffmpeg.Prepare();
  ffmpeg.ApplyOption("v", "-1");
  if (!ffmpeg.OpenInputFile(source)) return ffmpeg.ErrorText;
  try {
    if (format == "mp4") {
      // The application's MP4 entry; the sound keeps the source's rate.
      for (const auto& [name, value] : TOptionList{{"crf", "23"},
                                                   {"preset", "fast"},
                                                   {"pix_fmt", "yuv420p"},
                                                   {"movflags", "+faststart"},
                                                   {"acodec", "aac"},
                                                   {"vcodec", "libx264"},
                                                   {"ac", "2"}})
        ffmpeg.ApplyOption(name, value);
      ffmpeg.ApplyGenericOptionInt("ab", 128000);
    } else if (format == "avi") {
      ffmpeg.ApplyOption("vcodec", "msmpeg4v2");
      ffmpeg.ApplyOption("acodec", "pcm_s16le");
      ffmpeg.ApplyOption("ac", "2");
      ffmpeg.ApplyOption("ar", "44100");
      ffmpeg.ApplyGenericOptionInt("vb", 1200000);
      ffmpeg.ApplyGenericOptionInt("ab", 128000);
    } else {
      // An unknown format returns here, before any caller option is applied or any output is
      // opened.
      return "unknown format " + format;
    }
    // Caller options follow the format's own, so one of the same name comes last. "verify" is
    // taken out here and never reaches the engine as an option.
    for (const auto& [name, value] : options) {
      if (name == "verify")
        verify = value == "1";
      else
        ffmpeg.ApplyOption(name, value);
    }
  } catch (const std::exception& e) {
    return e.what();
  }
  if (!ffmpeg.OpenOutputFile(target)) return ffmpeg.ErrorText;
  // Set after the output is opened and before Start, from the "verify" entry read above.
  ffmpeg.VerifyOutputs = verify;
  ffmpeg.Start(false);
  if (ffmpeg.ExceptionRaised) return ffmpeg.ErrorMessage;
  // When verification was asked for, a run that ended without the Verified flag still counts as a
  // failure.
  if (verify && !ffmpeg.Verified) return "output not verified";
  // An empty string means success; a run that raised nothing but did not finish gets its own
  // message.
  return ffmpeg.Finished ? std::string() : "run did not finish";
}

}  // namespace bench
