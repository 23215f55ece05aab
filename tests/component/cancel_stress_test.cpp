// Cancelling runs of the component at many points: during set-up, at the first packets, in the
// middle, at the end, and at delays swept over the first fifth of a second; one task at a time and
// two at once. Whatever the moment, every output left behind decodes end to end (its index
// written, no decoding error, something in it), no empty or header-only file remains, every task
// reports its end exactly once and the run exactly one final event.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AVProbe.h"
#include "JobRules.h"
#include "OrvAVConverter.h"
#include "TestFiles.h"
#include "TestMedia.h"
#include "fixture_names.h"

using namespace component;
namespace fs = std::filesystem;
namespace fx = qv::fixtures;
using namespace std::chrono_literals;

namespace {

using testmedia::Fixture;
using testmedia::LongClip;

// Where the run is stopped.
enum class TStop {
  AfterDelay,         // the host's thread, a fixed time after the start
  AtSetup,            // the engine's stream-mapping lines: outputs open, no header written yet
  AtFirstProgress,    // the first progress figures of any task
  MidRun,             // the long clip past its first second and a half
  AtFinalProgress,    // a task's closing figures: its file is complete, its codecs not yet closed
  AtFirstTermination  // the first task's end: the next one is about to start
};

struct TPlan {
  std::string Name;
  int Parallel = 1;
  std::vector<std::string> Sources;
  TStop Stop = TStop::AfterDelay;
  int DelayMs = 0;
  bool Claimed = false;  // output names claimed by creating them empty, as the hosts do
};

struct TOutcome {
  int Kept = 0, Removed = 0, Finished = 0;
};

class CancelStress : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TOrvAVConverter binder;
    ASSERT_TRUE(binder.BindLibraries(QV_LIB_DIR, true)) << binder.LastFailure();
    ASSERT_TRUE(transcode_test::BindLibraries());
  }

  // Runs the plan's tasks, stops them where it says, and checks what the run left.
  void RunPlan(const TPlan& plan, TOutcome& outcome) {
    SCOPED_TRACE(plan.Name);
    const fs::path dir = testmedia::Scratch("cancel_stress", plan.Name);
    std::mutex mutex;
    std::condition_variable changed;
    std::map<int32_t, int> terminations;
    std::map<int32_t, bool> finished;
    std::vector<std::string> failures;
    int finals = 0;
    bool eventAfterFinal = false;
    bool stopNow = false;
    std::vector<std::string> outputs;
    {
      TOrvAVConverter component;
      component.SetProgressInterval(100);
      component.SetLogLevel(plan.Stop == TStop::AtSetup ? llInfo : llQuiet);
      auto cancelFromEvent = [&] {
        std::lock_guard lock(mutex);
        if (stopNow) return;
        stopNow = true;
        changed.notify_all();
      };
      component.OnLog = [&](TCustomOrvAVConverter*, int32_t, TLogLevel, const std::string& text) {
        if (plan.Stop == TStop::AtSetup && text.rfind("Stream mapping:", 0) == 0) {
          // Inside the engine's set-up, on its own thread: the stop lands before the headers.
          component.CancelTasks();
          cancelFromEvent();
        }
      };
      component.OnProgress = [&](TCustomOrvAVConverter*, int32_t, int32_t, int32_t, int32_t currentMs, float,
                                 float, int64_t, int32_t totalMs) {
        const bool now = (plan.Stop == TStop::AtFirstProgress) ||
                         (plan.Stop == TStop::MidRun && currentMs >= 1500) ||
                         (plan.Stop == TStop::AtFinalProgress && totalMs > 0 && currentMs + 100 >= totalMs);
        if (now) {
          component.CancelTasks();
          cancelFromEvent();
        }
      };
      component.OnTerminate = [&](TCustomOrvAVConverter*, int32_t index, bool done, bool exception,
                                  const std::string& message) {
        if (index >= 0 && plan.Stop == TStop::AtFirstTermination) {
          component.CancelTasks();
          cancelFromEvent();
        }
        std::lock_guard lock(mutex);
        if (finals > 0) eventAfterFinal = true;
        if (index < 0) {
          ++finals;
        } else {
          ++terminations[index];
          finished[index] = done;
          if (exception) failures.push_back(std::to_string(index) + ": " + message);
        }
        changed.notify_all();
      };

      for (size_t i = 0; i < plan.Sources.size(); ++i) {
        TInputOptions input;
        const int32_t index = component.AddSourceTask(plan.Sources[i], &input);
        ASSERT_EQ(index, static_cast<int32_t>(i)) << component.LastFailure();
        TFFmpeg* task = component.TaskEngine(index);
        const std::string output = (dir / ("task" + std::to_string(i) + ".avi")).string();
        if (plan.Claimed) {
          const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
          ASSERT_GE(fd, 0) << output;
          ::close(fd);
        }
        TOutputOptions record = jobrules::TargetRecord(jobrules::kAviLabel, task->Probe().MediaFileName(),
                                                       jobrules::ReadSourceFacts(task->Probe()));
        ASSERT_TRUE(component.SetTaskTarget(index, output, &record)) << component.LastFailure();
        outputs.push_back(output);
      }

      component.RunTasks(plan.Parallel);
      if (plan.Stop == TStop::AfterDelay) {
        if (plan.DelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(plan.DelayMs));
        component.CancelTasks();
      }
      {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 120s, [&] { return finals > 0; })) << "no final event";
      }
      // Room for a stray second notice before the component goes.
      std::this_thread::sleep_for(20ms);
      component.DropAllTasks();
    }  // the component waits for every worker here

    std::lock_guard lock(mutex);
    EXPECT_EQ(finals, 1);
    EXPECT_FALSE(eventAfterFinal) << "an event after the final one";
    EXPECT_TRUE(failures.empty()) << failures.front();
    for (size_t i = 0; i < outputs.size(); ++i) {
      SCOPED_TRACE(outputs[i]);
      EXPECT_EQ(terminations[static_cast<int32_t>(i)], 1) << "task " << i;
      if (finished[static_cast<int32_t>(i)]) ++outcome.Finished;
      if (!fs::exists(outputs[i])) {
        EXPECT_FALSE(finished[static_cast<int32_t>(i)]) << "a finished task's file is gone";
        ++outcome.Removed;
        continue;
      }
      ++outcome.Kept;
      ASSERT_GT(fs::file_size(outputs[i]), 0u) << "empty file left";
      const transcode_test::TDecoded out = transcode_test::DecodeFile(outputs[i]);
      EXPECT_TRUE(out.Opened);
      EXPECT_EQ(out.DecodeErrors, 0);
      EXPECT_GT(out.VideoFrames + out.AudioSamples, 0) << "a header and nothing more";
      EXPECT_NE(transcode_test::ReadAll(outputs[i]).find("idx1"), std::string::npos) << "no index";
    }
  }
};

const std::vector<std::string>& Batch() {
  static const std::vector<std::string> batch = {Fixture(fx::kH263Aac), LongClip(), Fixture(fx::kMpeg4Aac),
                                                 Fixture(fx::kAudioOnly), Fixture(fx::kVideoOnly)};
  return batch;
}

// A stop at every delay of a sweep over the first 200 ms, which on a short clip covers its whole
// life from the set-up to the last flush: one short clip alone, a batch one at a time, a batch two
// at once (with the names claimed as the hosts claim them).
TEST_F(CancelStress, StopsSweptOverTheFirstFifthOfASecond) {
  TOutcome outcome;
  const int delays[] = {0, 1, 2, 3, 5, 8, 12, 17, 23, 30, 40, 52, 66, 83, 105, 130, 160, 200};
  for (const int delay : delays) {
    const std::string suffix = "_" + std::to_string(delay) + "ms";
    RunPlan({"single" + suffix, 1, {Fixture(fx::kMpeg4Aac)}, TStop::AfterDelay, delay, false}, outcome);
    RunPlan({"one_at_a_time" + suffix, 1, Batch(), TStop::AfterDelay, delay, delay % 2 == 0}, outcome);
    RunPlan({"two_at_once" + suffix, 2, Batch(), TStop::AfterDelay, delay, delay % 2 != 0}, outcome);
    if (HasFatalFailure()) return;
  }
  // The sweep reached both sides: runs stopped before anything was written and runs stopped with
  // a file under way or done.
  EXPECT_GT(outcome.Removed, 0);
  EXPECT_GT(outcome.Kept, 0);
  std::printf("swept: %d outputs kept, %d removed, %d tasks finished\n", outcome.Kept, outcome.Removed,
              outcome.Finished);
}

// Stops placed by the run's own events, one task at a time and two at once.
TEST_F(CancelStress, StopsAtTheRunsOwnEvents) {
  TOutcome outcome;
  struct TPoint {
    const char* Name;
    TStop Stop;
  };
  for (const TPoint& point : {TPoint{"setup", TStop::AtSetup}, TPoint{"first_progress", TStop::AtFirstProgress},
                              TPoint{"mid_run", TStop::MidRun}, TPoint{"final_progress", TStop::AtFinalProgress},
                              TPoint{"first_termination", TStop::AtFirstTermination}}) {
    for (const int parallel : {1, 2}) {
      const std::string name = std::string(point.Name) + "_p" + std::to_string(parallel);
      // The long clip first where the stop comes early or in its middle; last where it comes at
      // a task's end, so that it does not run whole first.
      const bool early = point.Stop == TStop::AtSetup || point.Stop == TStop::AtFirstProgress ||
                         point.Stop == TStop::MidRun;
      std::vector<std::string> sources = {Fixture(fx::kH263Aac), Fixture(fx::kAudioOnly)};
      sources.insert(early ? sources.begin() : sources.end(), LongClip());
      RunPlan({name, parallel, sources, point.Stop, 0, parallel == 2}, outcome);
      RunPlan({name + "_short", parallel, {Fixture(fx::kH264Aac), Fixture(fx::kVideoOnly)}, point.Stop, 0,
               parallel == 1},
              outcome);
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_GT(outcome.Removed, 0);
  EXPECT_GT(outcome.Kept, 0);
  std::printf("events: %d outputs kept, %d removed, %d tasks finished\n", outcome.Kept, outcome.Removed,
              outcome.Finished);
}

}  // namespace
