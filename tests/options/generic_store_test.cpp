// The generic store: library options kept in holder objects and handed to real contexts later.
#include "EngineFixture.h"

namespace {

// Reads an integer option through av_opt_get_int. A negative return code fails the test without
// stopping it, and the function then returns -1, because v is never overwritten. searchFlags pass
// straight through, so AV_OPT_SEARCH_CHILDREN can reach a muxer's private options.
int64_t IntOption(void* holder, const char* name, int searchFlags = 0) {
  int64_t v = -1;
  EXPECT_GE(lib::avutil.av_opt_get_int(holder, name, searchFlags, &v), 0) << name;
  return v;
}

}  // namespace

// One generic "b" lands in both the video and the audio holder. The typed forms "vb" and "ab" then
// change one holder each, and the later value wins there: video ends at 1000000 and audio at
// 96000.
TEST_F(EngineTest, GenericOptionsReachTheFirstHolderThatKnowsThem) {
  void* video = E.CodecDefaults[AVMEDIA_TYPE_VIDEO].get();
  void* audio = E.CodecDefaults[AVMEDIA_TYPE_AUDIO].get();
  void* subtitle = E.CodecDefaults[AVMEDIA_TYPE_SUBTITLE].get();

  EXPECT_TRUE(E.ApplyGenericOption("b", "300000"));  // every kind whose mask the option carries
  EXPECT_EQ(IntOption(video, "b"), 300000);
  EXPECT_EQ(IntOption(audio, "b"), 300000);
  // The subtitle holder keeping DefaultBitRate() shows that the store skips holders of kinds the
  // option's mask leaves out.
  EXPECT_EQ(IntOption(subtitle, "b"), DefaultBitRate());

  E.ApplyOption("vb", "1000000");  // first-letter rule: "b" of one kind only
  E.ApplyOption("ab", "96000");  // today an audio-only alias of "b"
  EXPECT_EQ(IntOption(video, "b"), 1000000);
  EXPECT_EQ(IntOption(audio, "b"), 96000);

  EXPECT_TRUE(E.ApplyGenericOption("gop", "18"));  // today's "g"
  EXPECT_EQ(E.CodecDefaults[AVMEDIA_TYPE_VIDEO]->gop_size, 18);
  EXPECT_TRUE(E.ApplyGenericOption("packetsize", "2324"));
  EXPECT_EQ(E.FormatDefaults->packet_size, 2324u);
  EXPECT_TRUE(E.ApplyGenericOption("sws_flags", "bilinear"));
  EXPECT_EQ(IntOption(E.ScalerDefaults.get(), "sws_flags"), SWS_BILINEAR);
  // The surrounding spaces are trimmed: the recorded name below is "muxrate". The muxer test
  // further down shows the value reaching a dvd muxer.
  EXPECT_TRUE(E.ApplyGenericOption(" muxrate ", "1411200"));  // a muxer's own option

  // Names are recorded once per accepted call, in call order, under the name the option resolves
  // to. "vb" becomes "b" and "gop" becomes "g", while "ab" stays as given.
  EXPECT_EQ(E.GenericOptionNames,
            (std::vector<std::string>{"b", "b", "ab", "g", "packetsize", "sws_flags", "muxrate"}));
}

// A name that trims to nothing, a case mismatch ("B"), an unknown name, a value that is empty,
// blank or non-numeric, and "xb" are all refused. So unlike " muxrate ", a blank name has nothing
// left after trimming.
TEST_F(EngineTest, RefusedGenericOptionsLeaveNoTrace) {
  struct TCase {
    const char* Name;
    const char* Value;
  } cases[] = {{"b", ""}, {"b", "  "}, {" ", "1"}, {"", "1"}, {"B", "1"},
               {"no_such_option", "1"}, {"b", "abc"}, {"xb", "1"}};
  // Streaming the name identifies which of the eight cases returned true.
  for (const TCase& c : cases) EXPECT_FALSE(E.ApplyGenericOption(c.Name, c.Value)) << c.Name;
  EXPECT_TRUE(E.GenericOptionNames.empty());
  EXPECT_EQ(E.CodecDefaults[AVMEDIA_TYPE_VIDEO]->bit_rate, DefaultBitRate());
  // Both private-option stores must still be unallocated, so a refused name must not create either
  // of them as a side effect.
  EXPECT_EQ(E.FormatPrivateOptions, nullptr);
  EXPECT_EQ(E.CodecPrivateOptions, nullptr);
}

// "v 0" first lowers Verbose. The "debug" flag then raises both the engine's Verbose and the
// library-wide log level.
TEST_F(EngineTest, DebugFlagsRaiseTheLogLevel) {
  const int before = lib::avutil.av_log_get_level();
  E.ApplyOption("v", "0");
  EXPECT_TRUE(E.ApplyGenericOption("debug", "pict"));
  EXPECT_EQ(E.Verbose, 2);
  EXPECT_EQ(lib::avutil.av_log_get_level(), AV_LOG_DEBUG);
  // The av_log level is process-wide, so it is put back to keep later tests from running at debug
  // level.
  lib::avutil.av_log_set_level(before);
}

// ApplyCodecOptions copies stored values from a holder into a target context, but only options
// whose flags pass the given filter. "b" carries both the audio and video bits, so an audio
// encoder also gets the video holder's 777000. Video-only "g" leaves the audio encoder at its gop
// default of 12, and nothing reaches a decoder.
TEST_F(EngineTest, StoredCodecOptionsPassTheFlagFilter) {
  E.ApplyOption("vb", "777000");
  E.ApplyGenericOption("g", "30");
  E.ApplyGenericOption("flags", "+qscale");
  struct TCase {
    int Flags;
    int64_t BitRate;  // 0: the context's own default
    int Gop;
  } cases[] = {
      {AV_OPT_FLAG_ENCODING_PARAM | AV_OPT_FLAG_VIDEO_PARAM, 777000, 30},
      {AV_OPT_FLAG_ENCODING_PARAM | AV_OPT_FLAG_AUDIO_PARAM, 777000, 12},  // "g" is video only
      {AV_OPT_FLAG_DECODING_PARAM | AV_OPT_FLAG_VIDEO_PARAM, 0, 12},  // neither decodes
      {AV_OPT_FLAG_ENCODING_PARAM | AV_OPT_FLAG_SUBTITLE_PARAM, 0, 12},
  };
  const int64_t none = DefaultBitRate();
  for (TCase& c : cases) {
    if (c.BitRate == 0) c.BitRate = none;
    // Each case gets a fresh context with no codec, so one case's copies cannot show up in the
    // next; the gop default of 12 comes from that allocation.
    engine::CodecContextPtr target(lib::avcodec.avcodec_alloc_context3(nullptr));
    E.ApplyCodecOptions(target.get(), E.CodecDefaults[AVMEDIA_TYPE_VIDEO].get(), c.Flags);
    EXPECT_EQ(target->bit_rate, c.BitRate) << c.Flags;
    EXPECT_EQ(target->gop_size, c.Gop) << c.Flags;
  }
  // Only the encoding bit is given here, without a media bit, yet the stored "+qscale" still
  // reaches the target's flags.
  engine::CodecContextPtr target(lib::avcodec.avcodec_alloc_context3(nullptr));
  E.ApplyCodecOptions(target.get(), E.CodecDefaults[AVMEDIA_TYPE_VIDEO].get(),
                      AV_OPT_FLAG_ENCODING_PARAM);
  EXPECT_TRUE(target->flags & AV_CODEC_FLAG_QSCALE);
}

// An encoder's own options (libx264's quality and speed) reach the encoders that have them.
TEST_F(EngineTest, EncoderOptionsReachTheEncodersThatKnowThem) {
  // crf and preset are not fields of the generic holder. They are still accepted and kept, to be
  // handed to an encoder that declares them as private options.
  EXPECT_TRUE(E.ApplyGenericOption("crf", "23"));
  EXPECT_TRUE(E.ApplyGenericOption("preset", "fast"));
  const AVCodec* x264 = lib::avcodec.avcodec_find_encoder_by_name("libx264");
  ASSERT_NE(x264, nullptr) << "Debian's libavcodec has libx264";
  engine::CodecContextPtr h264(lib::avcodec.avcodec_alloc_context3(x264));
  E.ApplyCodecOptions(h264.get(), E.CodecDefaults[AVMEDIA_TYPE_VIDEO].get(),
                      AV_OPT_FLAG_ENCODING_PARAM | AV_OPT_FLAG_VIDEO_PARAM);
  // Reads an option as text, searching the codec's private class via AV_OPT_SEARCH_CHILDREN. It
  // returns "?" when the read fails, and frees the buffer that av_opt_get allocates once the text
  // has been copied out.
  auto text = [](void* holder, const char* name) {
    uint8_t* value = nullptr;
    if (lib::avutil.av_opt_get(holder, name, AV_OPT_SEARCH_CHILDREN, &value) < 0 || !value) return std::string("?");
    std::string copy = reinterpret_cast<char*>(value);
    lib::avutil.av_free(value);
    return copy;
  };
  // crf comes back as the text of a floating-point number, so it is compared after std::stod
  // rather than as a string.
  EXPECT_EQ(std::stod(text(h264.get(), "crf")), 23.0);
  EXPECT_EQ(text(h264.get(), "preset"), "fast");
  // A decoder is left alone.
  engine::CodecContextPtr decoder(lib::avcodec.avcodec_alloc_context3(x264));
  E.ApplyCodecOptions(decoder.get(), E.CodecDefaults[AVMEDIA_TYPE_VIDEO].get(),
                      AV_OPT_FLAG_DECODING_PARAM | AV_OPT_FLAG_VIDEO_PARAM);
  // With the decoding filter nothing is copied, so crf keeps libx264's negative default.
  EXPECT_LT(std::stod(text(decoder.get(), "crf")), 0) << "the encoder's own default";

  // Names known anywhere: the option table, the holders, the first-letter rule, private options.
  for (const char* name : {"vcodec", "y", "b", "g", "gop", "packetsize", "sws_flags", "vb", "muxrate", "movflags",
                           "crf", "preset"})
    EXPECT_TRUE(engine::TCustomFFmpeg::KnowsOption(name)) << name;
  // KnowsOption matches whole names exactly: no trimming (" vcodec"), no case folding ("B") and no
  // prefix or extension matches ("crff").
  for (const char* name : {"", "no_such_option", "B", "xb", "crff", " vcodec"})
    EXPECT_FALSE(engine::TCustomFFmpeg::KnowsOption(name)) << name;
}

// packetsize is a field of AVFormatContext itself. muxrate exists only as a private option of the
// dvd muxer, so it is read back with AV_OPT_SEARCH_CHILDREN.
TEST_F(EngineTest, MuxerOptionsReachTheOutputsMuxer) {
  E.ApplyGenericOption("packetsize", "2048");
  E.ApplyGenericOption("muxrate", "10080000");
  AVFormatContext* raw = nullptr;
  ASSERT_GE(lib::avformat.avformat_alloc_output_context2(&raw, nullptr, "dvd", nullptr), 0);
  engine::FormatContextPtr output(raw);
  E.ApplyCodecOptions(output.get(), E.FormatDefaults.get(), AV_OPT_FLAG_ENCODING_PARAM);
  EXPECT_EQ(output->packet_size, 2048u);
  EXPECT_EQ(IntOption(output.get(), "muxrate", AV_OPT_SEARCH_CHILDREN), 10080000);
  // A muxer that lacks the option is simply not given it.
  raw = nullptr;
  ASSERT_GE(lib::avformat.avformat_alloc_output_context2(&raw, nullptr, "avi", nullptr), 0);
  engine::FormatContextPtr avi(raw);
  E.ApplyCodecOptions(avi.get(), E.FormatDefaults.get(), AV_OPT_FLAG_ENCODING_PARAM);
  // The avi muxer has no muxrate, yet ApplyCodecOptions must not fail; the shared packet_size
  // still arrives.
  EXPECT_EQ(avi->packet_size, 2048u);
}
