// A long input converts in flat memory: once the conversion is under way, the heap does not grow
// with the pictures converted. A leak of a few hundred bytes a picture shows in the slope of the
// heap over the run, which the peak of the resident size would hide among the buffers' ups and
// downs.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "AVProbe.h"
#include "JobRules.h"
#include "OrvAVConverter.h"
#include "TestFiles.h"
#include "TestMedia.h"
#include "fixture_names.h"

using namespace component;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Bytes the allocator has handed out and not been given back, in every arena and in its own
// mappings: exact, where the resident size moves in pages and keeps what was freed.
double HeapBytes() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

double ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  int64_t size = 0, resident = 0;
  in >> size >> resident;
  return static_cast<double>(resident * sysconf(_SC_PAGESIZE));
}

struct TSample {
  double Ms, Heap, Resident;
};

// Least-squares slope of `value` over the samples' media time, in bytes per millisecond.
double Slope(const std::vector<TSample>& samples, double TSample::*value) {
  double ms = 0, v = 0;
  for (const TSample& s : samples) ms += s.Ms, v += s.*value;
  ms /= samples.size(), v /= samples.size();
  double covariance = 0, variance = 0;
  for (const TSample& s : samples) {
    covariance += (s.Ms - ms) * (s.*value - v);
    variance += (s.Ms - ms) * (s.Ms - ms);
  }
  return covariance / variance;
}

TEST(Memory, LongInputConvertsInFlatMemory) {
  ASSERT_TRUE(transcode_test::BindLibraries());
  // Two minutes of CIF at 25 fps: 3000 pictures.
  const std::string source = testmedia::LongClip();
  constexpr double kPicturesPerMs = 25.0 / 1000;
  const fs::path folder = testmedia::Scratch("memory", "long");
  const std::string output = (folder / "long (AVI Video).avi").string();

  TOrvAVConverter component;
  component.SetLogLevel(llQuiet);
  component.SetProgressInterval(50);
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false, finished = false;
  // The heap is sampled every few milliseconds, whatever the pace of the progress reports (a fast
  // run gives few); each sample's media time comes from the reports around it.
  struct TMark {
    double Wall, Ms;
  };
  std::vector<TMark> marks;
  std::vector<TSample> walls;  // Ms holds the wall time of the sample
  int32_t total = 0;
  const auto begin = std::chrono::steady_clock::now();
  auto wall = [&] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  };
  component.OnProgress = [&](TCustomOrvAVConverter*, int32_t, int32_t, int32_t, int32_t currentMs, float,
                             float, int64_t, int32_t totalMs) {
    std::lock_guard lock(mutex);
    marks.push_back({wall(), static_cast<double>(currentMs)});
    total = totalMs;
  };
  component.OnTerminate = [&](TCustomOrvAVConverter*, int32_t index, bool fin, bool, const std::string&) {
    std::lock_guard lock(mutex);
    if (index == 0) finished = fin;
    if (index < 0) done = true;
    changed.notify_all();
  };
  TInputOptions input;
  const int32_t index = component.AddSourceTask(source, &input);
  ASSERT_GE(index, 0) << component.LastFailure();
  TFFmpeg* task = component.TaskEngine(index);
  TOutputOptions record = jobrules::TargetRecord(jobrules::kAviLabel, task->Probe().MediaFileName(),
                                                 jobrules::ReadSourceFacts(task->Probe()));
  ASSERT_TRUE(component.SetTaskTarget(index, output, &record)) << component.LastFailure();
  component.RunTasks(1);
  {
    std::unique_lock lock(mutex);
    while (!changed.wait_for(lock, 5ms, [&] { return done; }) && wall() < 300000) {
      lock.unlock();
      const TSample sample{wall(), HeapBytes(), ResidentBytes()};
      lock.lock();
      walls.push_back(sample);
    }
    ASSERT_TRUE(done);
    EXPECT_TRUE(finished);
    // From a fifth of the way, every buffer the run needs exists; the last tenth holds the end of
    // the run, which frees them.
    std::vector<TSample> samples;
    for (const TSample& sample : walls)
      for (size_t i = 1; i < marks.size(); ++i) {
        if (marks[i - 1].Wall > sample.Ms || sample.Ms > marks[i].Wall || marks[i].Wall <= marks[i - 1].Wall)
          continue;
        const double ms = marks[i - 1].Ms + (marks[i].Ms - marks[i - 1].Ms) * (sample.Ms - marks[i - 1].Wall) /
                                                (marks[i].Wall - marks[i - 1].Wall);
        if (ms * 5 >= total && ms * 10 <= total * 9.0) samples.push_back({ms, sample.Heap, sample.Resident});
        break;
      }
    ASSERT_GE(samples.size(), 20u) << "too few progress reports to draw a line through";
    const double heap = Slope(samples, &TSample::Heap) / kPicturesPerMs;
    const double resident = Slope(samples, &TSample::Resident) / kPicturesPerMs;
    // The heap's slope stays within 3 bytes a picture; a leak of 64 bytes a picture takes it to
    // 80. The resident size grows by some 50 bytes a picture as the allocator spreads over fresh
    // pages; it catches what grows outside the allocator.
    EXPECT_LT(heap, 32) << "heap bytes per picture, over " << samples.size() << " reports";
    EXPECT_LT(resident, 256) << "resident bytes per picture, over " << samples.size() << " reports";
  }
  component.DropAllTasks();
  transcode_test::TDecoded got = transcode_test::DecodeFile(output);
  EXPECT_EQ(got.DecodeErrors, 0);
  EXPECT_EQ(got.VideoFrames, 3000);
  EXPECT_NEAR(got.AudioSeconds, 120.0, 0.1);
}

}  // namespace
