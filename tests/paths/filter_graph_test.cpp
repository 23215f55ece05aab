// The graph one video output stream gets: which filters stand between its source and its sink,
// in which order, and the encoder size taken from the sink.
#include <string>
#include <vector>

#include "PathRig.h"

using paths_test::TPathRig;

namespace {

struct TGraphCase {
  const char* Name;
  const char* Chain;
  int EncoderWidth, EncoderHeight;
  int PadTop, PadBottom;
  AVPixelFormat EncoderFormat;
  std::vector<std::string> Filters;  // from the source to the sink, by filter name
  int Width, Height;                 // the encoder's afterwards
};

class FilterGraph : public testing::TestWithParam<TGraphCase> {};

// The pictures are 176x144 yuv420p. The engine's scale comes before the chain, only when the
// encoder's size (less the padding) differs from the picture's; the sink takes the encoder's
// format, converting where the chain ends in another.
TEST_P(FilterGraph, StandsBetweenSourceAndSink) {
  const TGraphCase& c = GetParam();
  TPathRig rig("framecrc", std::string("graph_") + c.Name + ".crc");
  rig.Decoder->width = 176;
  rig.Decoder->height = 144;
  rig.Decoder->pix_fmt = AV_PIX_FMT_YUV420P;
  rig.AddEncoder("rawvideo", [&](AVCodecContext* e) {
    e->width = c.EncoderWidth;
    e->height = c.EncoderHeight;
    e->pix_fmt = c.EncoderFormat;
    e->time_base = {1, 25};
  }, false);
  rig.Engine.VideoFilters = c.Chain;
  rig.Engine.FramePadTop = c.PadTop;
  rig.Engine.FramePadBottom = c.PadBottom;
  ASSERT_EQ(rig.Engine.ConfigureFilters(*rig.Ist, *rig.Ost), 0) << rig.Engine.ErrorText;
  ASSERT_NE(rig.Ost->FilterGraph, nullptr);

  std::vector<std::string> filters;
  for (const AVFilterContext* f = rig.Ost->InputFilter; f; f = f->nb_outputs ? f->outputs[0]->dst : nullptr)
    filters.push_back(f->filter->name);
  EXPECT_EQ(filters, c.Filters);
  EXPECT_EQ(filters.back(), "buffersink");
  EXPECT_EQ(rig.Ost->OutputFilter, rig.Ost->FilterGraph->filters[1]) << "the sink is the engine's";
  EXPECT_EQ(rig.Encoder->width, c.Width);
  EXPECT_EQ(rig.Encoder->height, c.Height);
  EXPECT_EQ(rig.Encoder->pix_fmt, c.EncoderFormat);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterGraph,
    testing::Values(
        TGraphCase{"same_size", "hflip", 176, 144, 0, 0, AV_PIX_FMT_YUV420P,
                   {"buffer", "hflip", "buffersink"}, 176, 144},
        TGraphCase{"padded_same_size", "hflip", 176, 176, 16, 16, AV_PIX_FMT_YUV420P,
                   {"buffer", "hflip", "buffersink"}, 176, 176},
        TGraphCase{"scaled_first", "hflip", 88, 72, 0, 0, AV_PIX_FMT_YUV420P,
                   {"buffer", "scale", "hflip", "buffersink"}, 88, 72},
        TGraphCase{"padded_scaled_first", "vflip", 88, 88, 8, 8, AV_PIX_FMT_YUV420P,
                   {"buffer", "scale", "vflip", "buffersink"}, 88, 88},
        TGraphCase{"sink_sets_the_size", "crop=100:50:0:0", 176, 144, 0, 0, AV_PIX_FMT_YUV420P,
                   {"buffer", "crop", "buffersink"}, 100, 50},
        TGraphCase{"a_chain_of_two", "hflip,vflip", 176, 144, 0, 0, AV_PIX_FMT_YUV420P,
                   {"buffer", "hflip", "vflip", "buffersink"}, 176, 144},
        // Converted where the formats first part: the chain flips grey pictures as well.
        TGraphCase{"converted_for_the_encoder", "hflip", 176, 144, 0, 0, AV_PIX_FMT_GRAY8,
                   {"buffer", "scale", "hflip", "buffersink"}, 176, 144}),
    [](const auto& testInfo) { return std::string(testInfo.param.Name); });

// Nothing is ready before a picture is fed; after the end of the input, nothing more comes.
TEST(FilterGraph, SinkHasNothingBeforeAPictureIsFed) {
  TPathRig rig("framecrc", "graph_poll.crc");
  rig.Decoder->width = 64;
  rig.Decoder->height = 48;
  rig.Decoder->pix_fmt = AV_PIX_FMT_YUV420P;
  rig.AddEncoder("msmpeg4v2", [](AVCodecContext* e) {
    e->width = 64;
    e->height = 48;
    e->pix_fmt = AV_PIX_FMT_YUV420P;
    e->time_base = {1, 25};
  });
  rig.Engine.VideoFilters = "hflip";
  ASSERT_EQ(rig.Engine.ConfigureFilters(*rig.Ist, *rig.Ost), 0);
  rig.Start();
  rig.Engine.MaxFrames.fill(INT32_MAX);
  rig.Engine.FilterVideoFrame(rig.File(), *rig.Ost, *rig.Ist, nullptr);
  rig.Finish();
  EXPECT_EQ(rig.Ost->FrameNumber, 0);
  EXPECT_TRUE(rig.Packets().empty());
  EXPECT_TRUE(rig.Logs.empty());
}

}  // namespace
