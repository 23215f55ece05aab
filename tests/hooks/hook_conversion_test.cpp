// Conversions through the component with frame hooks: the host's bitmap hook, the before-hook,
// time ranges, "vhook" modules and deinterlacing, each judged on the decoded output.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "AVProbe.h"
#include "AviCheck.h"
#include "ConvertProcess.h"
#include "DecodedPictures.h"
#include "JobRules.h"
#include "MediaCheck.h"
#include "OrvAVConverter.h"
#include "TestFiles.h"
#include "fixture_names.h"
#include "hook_test_support.h"

using namespace component;
namespace fs = std::filesystem;
namespace fx = qv::fixtures;
using namespace std::chrono_literals;

namespace {

// Every picture of the stripes fixture: 14 s at 5 fps.
const avi_check::TShape kStripesShape{64, 48, false, 70};

std::string Fixture(std::string_view name) { return transcode_test::Fixture(name); }

// An empty folder of the build tree.
fs::path Scratch(const std::string& name) {
  const fs::path dir = fs::path(QV_TEST_BUILD_DIR) / "scratch" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

struct TOutcome {
  bool Ended = false, Finished = false, Exception = false;
  std::string Message;
};

class HookConversion : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TOrvAVConverter binder;
    ASSERT_TRUE(binder.BindLibraries(QV_LIB_DIR, true)) << binder.LastFailure();
  }

  void SetUp() override {
    Fresh("");
    C.SetLogLevel(llError);
    C.OnLog = [this](TCustomOrvAVConverter*, int32_t, TLogLevel, const std::string& text) {
      std::lock_guard lock(Mutex);
      Logs.push_back(text);
    };
    C.OnTerminate = [this](TCustomOrvAVConverter*, int32_t index, bool finished, bool exception,
                           const std::string& message) {
      std::lock_guard lock(Mutex);
      if (index == 0) Outcome = {true, finished, exception, message};
      if (index == -1) Final = true;
      Changed.notify_all();
    };
  }

  // An empty list and scratch folder for the next case of a test.
  void Fresh(const std::string& tag) {
    C.DropAllTasks();
    std::lock_guard lock(Mutex);
    Dir = Scratch(::testing::UnitTest::GetInstance()->current_test_info()->name() + tag);
    Outcome = {};
    Final = false;
    Logs.clear();
  }

  // Gives the source a task with the record of the format `label` (AVI unless given), changed by
  // `adjust`; false with the failure text in Failure when the record is refused.
  bool AddTask(const std::string& source, const std::function<void(TOutputOptions&)>& adjust = {},
               const std::string& label = jobrules::kAviLabel) {
    TInputOptions input;
    const int32_t index = C.AddSourceTask(source, &input);
    if (index < 0) {
      Failure = C.LastFailure();
      return false;
    }
    TFFmpeg* task = C.TaskEngine(index);
    TOutputOptions record = jobrules::TargetRecord(label, task->Probe().MediaFileName(),
                                                   jobrules::ReadSourceFacts(task->Probe()));
    if (adjust) adjust(record);
    Output = (Dir / ("out" + jobrules::OutputExtension(label))).string();
    if (C.SetTaskTarget(index, Output, &record)) return true;
    Failure = C.LastFailure();
    return false;
  }

  // Runs the tasks, two at a time on worker threads (the hook events come from there), until the
  // run has ended; the outcome is the first task's.
  TOutcome Run() {
    C.RunTasks(2);
    std::unique_lock lock(Mutex);
    EXPECT_TRUE(Changed.wait_for(lock, 180s, [this] { return Final; }));
    return Outcome;
  }

  std::vector<std::string> TakeLogs() {
    std::lock_guard lock(Mutex);
    return Logs;
  }

  fs::path Dir;
  TOrvAVConverter C;
  std::string Output, Failure;
  std::mutex Mutex;
  std::condition_variable Changed;
  TOutcome Outcome;
  bool Final = false;
  std::vector<std::string> Logs;
};

// Whether each of the first `count` pictures carries a white box at (8, 8), 48 x 40: 'B' or '.'.
// The source's colours vary across the box's place in every picture.
std::string Boxes(const decoded::TPictures& pictures, size_t count) {
  std::string marks;
  for (size_t i = 0; i < count && i < pictures.Pictures.size(); ++i)
    marks += pictures.Pictures[i].White(8, 8, 48, 40) ? 'B' : '.';
  return marks;
}

// A white box, 48 x 40, at (x, y).
void DrawBox(engine::TBitmap& bitmap, int x = 8, int y = 8) {
  for (int row = y; row < y + 40; ++row) std::fill_n(bitmap.ScanLine(row) + x * 3, 48 * 3, 255);
}

TEST_F(HookConversion, CustomHookDrawingReachesTheOutputOnlyWithUpdate) {
  for (bool update : {true, false}) {
    SCOPED_TRACE(update ? "update" : "no update");
    Fresh(update ? "-update" : "-no-update");
    std::vector<int32_t> frames, indexes;
    std::vector<int64_t> times;
    C.OnCustomHook = [&](TCustomOrvAVConverter*, int32_t index, engine::TCustomHookData& data) {
      indexes.push_back(index);
      frames.push_back(data.FrameNumber);
      times.push_back(data.Pts);
      EXPECT_TRUE(data.Update);
      ASSERT_EQ(data.Bitmap->Width(), 176);
      DrawBox(*data.Bitmap);
      data.Update = update;
    };
    ASSERT_TRUE(AddTask(Fixture(fx::kVideoOnly), [](TOutputOptions& r) { r.UseCustomHook = true; }))
        << Failure;
    const TOutcome outcome = Run();
    ASSERT_TRUE(outcome.Finished) << outcome.Message;
    EXPECT_TRUE(avi_check::CompleteAvi(Output, avi_check::kVideoOnly));
    const decoded::TPictures out = decoded::DecodePictures(Output);
    ASSERT_EQ(out.Pictures.size(), frames.size());
    EXPECT_EQ(Boxes(out, out.Pictures.size()), std::string(frames.size(), update ? 'B' : '.'));
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i], static_cast<int32_t>(i + 1));
      EXPECT_EQ(indexes[i], 0);
      if (i > 0) {
        EXPECT_GT(times[i], times[i - 1]);
      }
    }
  }
}

TEST_F(HookConversion, StopHookOnPictureTenKeepsItsDrawingAndOffersNoMore) {
  std::vector<int32_t> frames;
  C.OnCustomHook = [&](TCustomOrvAVConverter*, int32_t, engine::TCustomHookData& data) {
    frames.push_back(data.FrameNumber);
    if (data.FrameNumber == 10) {
      DrawBox(*data.Bitmap);
      data.StopHook = true;
    }
  };
  ASSERT_TRUE(AddTask(Fixture(fx::kVideoOnly), [](TOutputOptions& r) { r.UseCustomHook = true; }))
      << Failure;
  ASSERT_TRUE(Run().Finished);
  EXPECT_EQ(frames, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_TRUE(avi_check::CompleteAvi(Output, avi_check::kVideoOnly));
  EXPECT_EQ(Boxes(decoded::DecodePictures(Output), 12), ".........B..");
}

TEST_F(HookConversion, ThrowingCustomHookIsLoggedAndTheRunGoesOn) {
  C.OnCustomHook = [&](TCustomOrvAVConverter*, int32_t, engine::TCustomHookData& data) {
    DrawBox(*data.Bitmap);
    if (data.FrameNumber == 2) throw std::runtime_error("host failed");
  };
  ASSERT_TRUE(AddTask(Fixture(fx::kVideoOnly), [](TOutputOptions& r) { r.UseCustomHook = true; }))
      << Failure;
  ASSERT_TRUE(Run().Finished);
  EXPECT_EQ(Boxes(decoded::DecodePictures(Output), 4), "B.BB");
  const std::vector<std::string> logs = TakeLogs();
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "Error occurs OnCustomHook: host failed"), 1);
}

TEST_F(HookConversion, BeforeHookSkipsOnePictureThenStopsTheModules) {
  int asked = 0;
  C.OnBeforeHook = [&](TCustomOrvAVConverter*, int32_t index, int64_t, THookAction& action) {
    EXPECT_EQ(index, 0);
    ++asked;
    action = asked == 3 ? haIgnore : asked == 8 ? haStop : haContinue;
  };
  ASSERT_TRUE(AddTask(Fixture(fx::kVideoOnly), [](TOutputOptions& r) {
    r.UseBeforeHook = true;
    r.ExtraOptions = "vhook=" + hooktest::ExampleModule("box") + "|8|8|48|40|ffffff";
  })) << Failure;
  ASSERT_TRUE(Run().Finished);
  EXPECT_EQ(asked, 8);
  EXPECT_TRUE(avi_check::CompleteAvi(Output, avi_check::kVideoOnly));
  EXPECT_EQ(Boxes(decoded::DecodePictures(Output), 12), "BB.BBBB.....");
}

TEST_F(HookConversion, RangesLimitTheModulesToTheirTimes) {
  ASSERT_TRUE(AddTask(Fixture(fx::kStripes), [](TOutputOptions& r) {
    r.ExtraOptions = "vhook=" + hooktest::ExampleModule("grayscale");
    r.HookRanges = "10000-12000, 0-5000";
  })) << Failure;
  ASSERT_TRUE(Run().Finished);
  ASSERT_TRUE(avi_check::CompleteAvi(Output, kStripesShape));
  const decoded::TPictures out = decoded::DecodePictures(Output);
  struct TCase {
    double Seconds;
    bool Grey;
  } cases[] = {{3, true}, {7, false}, {11, true}, {13, false}};
  for (const TCase& c : cases) {
    const decoded::TPicture* picture = out.At(c.Seconds);
    ASSERT_TRUE(picture) << c.Seconds;
    EXPECT_EQ(picture->ChromaSpread() < 12, c.Grey) << c.Seconds << " s: " << picture->ChromaSpread();
  }
}

TEST_F(HookConversion, DeinterlacingTakesTheAlternateLinesOut) {
  for (bool deinterlace : {false, true}) {
    SCOPED_TRACE(deinterlace ? "deinterlaced" : "as it is");
    Fresh(deinterlace ? "-deinterlaced" : "-as-it-is");
    ASSERT_TRUE(AddTask(Fixture(fx::kStripes), [&](TOutputOptions& r) {
      if (deinterlace) r.ExtraOptions = "deinterlace";
      r.DurationMs = 2000;
    })) << Failure;
    ASSERT_TRUE(Run().Finished);
    const decoded::TPictures out = decoded::DecodePictures(Output);
    ASSERT_EQ(out.Pictures.size(), 10u) << "2 s at 5 fps";
    EXPECT_EQ(out.DecodeErrors, 0);
    for (const decoded::TPicture& picture : out.Pictures) {
      // Even rows are 200: the odd ones (50) become them when deinterlaced.
      if (deinterlace) {
        EXPECT_LT(picture.RowContrast(), 8) << picture.Seconds;
        EXPECT_NEAR(picture.Luma(20, 21), 200, 8);
      } else {
        EXPECT_GT(picture.RowContrast(), 120) << picture.Seconds;
      }
    }
  }
}

// The module's own words, its failures and the refusal for a stream copy.
TEST_F(HookConversion, VhookOptionsLoadModulesOrFailWithTheirText) {
  const std::string noProcess = hooktest::TestModule("no_process");
  const std::string absent = (Dir / "absent_hook.so").string();
  struct TCase {
    std::string Extra;
    std::string Failure;  // empty: the option is taken
    std::string Log;      // a log line the failure leaves
  } cases[] = {
      {"vhook=" + hooktest::TestModule("no_release") + " 3", "", ""},
      {"vhook=" + noProcess, "Failed to add video hook function: " + noProcess,
       "Failed to find Process entrypoint in " + noProcess},
      {"vhook=" + absent, "Failed to add video hook function: " + absent,
       absent + ": cannot open shared object file: No such file or directory"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const TCase& c = cases[i];
    SCOPED_TRACE(c.Extra);
    Fresh("-" + std::to_string(i));
    const bool added = AddTask(Fixture(fx::kVideoOnly), [&](TOutputOptions& r) { r.ExtraOptions = c.Extra; });
    if (c.Failure.empty()) {
      ASSERT_TRUE(added) << Failure;
      ASSERT_TRUE(Run().Finished);
      EXPECT_TRUE(avi_check::CompleteAvi(Output, avi_check::kVideoOnly));
    } else {
      EXPECT_FALSE(added);
      EXPECT_EQ(Failure, c.Failure);
      const std::vector<std::string> logs = TakeLogs();
      EXPECT_NE(std::find(logs.begin(), logs.end(), c.Log), logs.end()) << c.Log;
    }
  }
}

// Named by its bare file name: the shipped module is found in the program's hooks/ folder.
TEST_F(HookConversion, OneModuleTwiceRunsBothInOrder) {
  const std::string box = "qv_hook_box.so";
  ASSERT_TRUE(AddTask(Fixture(fx::kVideoOnly), [&](TOutputOptions& r) {
    r.ExtraOptions = "vhook=" + box + "|8|8|48|40|ffffff\nvhook=" + box + "|100|60|30|30|000000";
  })) << Failure;
  ASSERT_TRUE(Run().Finished);
  const decoded::TPictures out = decoded::DecodePictures(Output);
  ASSERT_FALSE(out.Pictures.empty());
  for (const decoded::TPicture& picture : out.Pictures) {
    EXPECT_TRUE(picture.White(8, 8, 48, 40)) << picture.Seconds;
    EXPECT_LT(picture.Luma(115, 75), 30) << picture.Seconds;
  }
}

TEST_F(HookConversion, ModulesNeedDecodedPictures) {
  ASSERT_TRUE(AddTask(Fixture(fx::kVideoOnly), [](TOutputOptions& r) {
    r.ExtraOptions = "vhook=" + hooktest::ExampleModule("grayscale");
    r.VideoCodec = "copy";
  })) << Failure;
  const TOutcome outcome = Run();
  EXPECT_TRUE(outcome.Exception);
  EXPECT_EQ(outcome.Message, "-vcodec copy and -vhook are incompatible (frames are not decoded)");
  EXPECT_FALSE(fs::exists(Output));
}

// The rotated fixture's marker, a dark square in the corner shown at the top left: the mean of a
// 16-pixel square at that corner, and the darkest of the other three corners' (in the picture of
// `width` x `height` whose brightness at (x, y) is `at`).
struct TCorners {
  double TopLeft = 0, Others = 1e9;
};
template <typename TAt>
TCorners CornersOf(int width, int height, TAt at) {
  const auto mean = [&](int left, int top) {
    double sum = 0;
    for (int y = top; y < top + 16; ++y)
      for (int x = left; x < left + 16; ++x) sum += at(x, y);
    return sum / (16 * 16);
  };
  TCorners c{mean(2, 2)};
  const int right = width - 18, bottom = height - 18;
  for (auto [x, y] : {std::pair{right, 2}, std::pair{2, bottom}, std::pair{right, bottom}})
    c.Others = std::min(c.Others, mean(x, y));
  return c;
}

// Rotated clips turned upright (AVI and Matroska turn them; MP4 keeps the matrix instead): the
// bitmap hook and the modules get the upright picture, with the corner shown at the top left at
// their top left, and what they draw is where they drew it in the upright output.
TEST_F(HookConversion, HooksSeeTurnedPicturesUpright) {
  const std::string probe = hooktest::TestModule("probe");
  struct TCase {
    std::string_view Source;
    const char* Label;
    bool Module;  // the modules, else the bitmap hook
  } cases[] = {{fx::kRotated, jobrules::kAviLabel, false},
               {fx::kRotated, jobrules::kAviLabel, true},
               {fx::kRotated, jobrules::kMkvLabel, false},
               {fx::kRotated, jobrules::kMkvLabel, true},
               {fx::kRotated180, jobrules::kAviLabel, true}};
  for (const TCase& c : cases) {
    const std::string tag = std::string(c.Source) + (c.Module ? "-module" : "-bitmap") +
                            jobrules::OutputExtension(c.Label);
    SCOPED_TRACE(tag);
    Fresh("-" + tag);
    // A half turn keeps the stored size; a quarter turn gives the portrait one.
    const bool half = c.Source == fx::kRotated180;
    const int uprightWidth = half ? 176 : 144, uprightHeight = half ? 144 : 176;
    // Kept loaded across the run, so that what the probe saw can still be read afterwards.
    void* probeHandle = dlopen(probe.c_str(), RTLD_NOW);
    ASSERT_NE(probeHandle, nullptr) << dlerror();
    int width = 0, height = 0;
    TCorners seen;
    C.OnCustomHook = nullptr;
    if (!c.Module)
      C.OnCustomHook = [&](TCustomOrvAVConverter*, int32_t, engine::TCustomHookData& data) {
        const engine::TBitmap& bitmap = *data.Bitmap;
        width = bitmap.Width();
        height = bitmap.Height();
        if (data.FrameNumber == 1)
          seen = CornersOf(width, height, [&](int x, int y) {
            const uint8_t* pixel = bitmap.ScanLine(y) + 3 * x;
            return (pixel[0] + pixel[1] + pixel[2]) / 3.0;
          });
        DrawBox(*data.Bitmap, 8, 100);
      };
    ASSERT_TRUE(AddTask(
        Fixture(c.Source),
        [&](TOutputOptions& r) {
          r.UseCustomHook = !c.Module;
          if (c.Module)
            r.ExtraOptions += "\nvhook=" + probe + "\nvhook=" + hooktest::ExampleModule("box") +
                              "|8|100|48|40|ffffff";
        },
        c.Label))
        << Failure;
    const TOutcome outcome = Run();
    ASSERT_TRUE(outcome.Finished) << outcome.Message;
    if (c.Module) {
      width = hooktest::ModuleValue<int>(probe, "probe_last_width");
      height = hooktest::ModuleValue<int>(probe, "probe_last_height");
    } else {
      EXPECT_LT(seen.TopLeft, 40);
      EXPECT_GT(seen.Others, seen.TopLeft + 15);
    }
    dlclose(probeHandle);
    EXPECT_EQ(width, uprightWidth);
    EXPECT_EQ(height, uprightHeight);

    if (c.Label == jobrules::kAviLabel)
      EXPECT_TRUE(avi_check::CompleteAvi(Output, half ? avi_check::kRotated : avi_check::kRotatedUpright));
    else
      EXPECT_TRUE(media_check::Complete(Output, {AV_CODEC_ID_H264, 144, 176, 30, AV_CODEC_ID_AAC, 8000, 2, 16384}));
    const decoded::TPictures out = decoded::DecodePictures(Output);
    EXPECT_EQ(out.DecodeErrors, 0);
    ASSERT_EQ(out.Pictures.size(), 30u);
    for (const decoded::TPicture& picture : out.Pictures) {
      ASSERT_EQ(picture.Width, uprightWidth);
      ASSERT_EQ(picture.Height, uprightHeight);
      EXPECT_TRUE(picture.White(8, 100, 48, 40)) << picture.Seconds;
      // The marker's colour lies outside what 24-bit RGB holds: the bitmap hook's round trip
      // lightens it, so it is read where the modules ran.
      if (!c.Module) continue;
      const TCorners shown = CornersOf(picture.Width, picture.Height,
                                       [&](int x, int y) { return static_cast<double>(picture.Luma(x, y)); });
      EXPECT_LT(shown.TopLeft, 30) << picture.Seconds;
      EXPECT_GT(shown.Others, shown.TopLeft + 15) << picture.Seconds;
    }
  }
}

TEST(HookCommandLine, HookRangesAndDeinterlacingEndToEnd) {
  const fs::path dir = Scratch("HookRangesOnTheCommandLine");
  convert_process::TProcess run({"-q", "-o", dir.string(), "--hook-ranges", "0-5000", "--set", "deinterlace",
                                 "--set", "vhook=qv_hook_grayscale.so", Fixture(fx::kStripes)},
                                dir);
  ASSERT_EQ(run.Wait(), 0) << convert_process::ReadFile(dir / "stderr.txt");
  const std::string output = (dir / "stripes (AVI Video).avi").string();
  ASSERT_TRUE(avi_check::CompleteAvi(output, kStripesShape));
  const decoded::TPictures out = decoded::DecodePictures(output);
  ASSERT_TRUE(out.At(3) && out.At(7));
  EXPECT_LT(out.At(3)->ChromaSpread(), 12);
  EXPECT_GT(out.At(7)->ChromaSpread(), 40);
  EXPECT_LT(out.At(7)->RowContrast(), 8);
}

TEST(HookCommandLine, AModuleThatDoesNotLoadFailsTheFileWithItsReasonInTheLog) {
  const fs::path dir = Scratch("MissingModuleOnTheCommandLine");
  const std::string module = (dir / "absent.so").string(), source = Fixture(fx::kH263Aac);
  convert_process::TProcess run({"-q", "--log-level", "error", "-o", dir.string(), "--set", "vhook=" + module, source},
                                dir);
  EXPECT_EQ(run.Wait(), 1);
  EXPECT_EQ(convert_process::ReadFile(dir / "stdout.txt"),
            "Failed\t" + source + "\tFailed to add video hook function: " + module + "\n");
  EXPECT_NE(convert_process::ReadFile(dir / "stderr.txt")
                .find(module + ": cannot open shared object file: No such file or directory"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "h263_aac (AVI Video).avi"));
}

// Two conversions at once, each running its modules on its own worker thread.
TEST_F(HookConversion, ModulesRunInConversionsSideBySide) {
  const std::string modules = "vhook=" + hooktest::ExampleModule("grayscale") + "\nvhook=" +
                              hooktest::ExampleModule("box") + "|8|8|48|40|ffffff";
  ASSERT_TRUE(AddTask(Fixture(fx::kVideoOnly), [&](TOutputOptions& r) { r.ExtraOptions = modules; })) << Failure;
  const std::string first = Output;
  Dir /= "second";
  fs::create_directories(Dir);
  ASSERT_TRUE(AddTask(Fixture(fx::kH263Aac), [&](TOutputOptions& r) { r.ExtraOptions = modules; })) << Failure;
  ASSERT_TRUE(Run().Finished);
  EXPECT_TRUE(avi_check::CompleteAvi(first, avi_check::kVideoOnly));
  EXPECT_TRUE(avi_check::CompleteAvi(Output, avi_check::kH263Aac));
  for (const std::string& file : {first, Output}) {
    const decoded::TPictures out = decoded::DecodePictures(file);
    ASSERT_FALSE(out.Pictures.empty()) << file;
    for (const decoded::TPicture& picture : out.Pictures) {
      EXPECT_LT(picture.ChromaSpread(), 12) << file << " " << picture.Seconds;
      EXPECT_TRUE(picture.White(8, 8, 48, 40)) << file << " " << picture.Seconds;
    }
  }
}

}  // namespace
