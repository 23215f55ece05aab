// A ten-minute input converts in flat memory: what is resident once the conversion is under
// way is what it stays until the end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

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

int64_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  int64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

TEST(Memory, TenMinuteInputConvertsInFlatMemory) {
  ASSERT_TRUE(transcode_test::BindLibraries());
  const std::string source = (fs::path(QV_TEN_MINUTE_DIR) / qv::fixtures::long_h263_aac(600)).string();
  const fs::path folder = testmedia::Scratch("memory", "ten_minutes");
  const std::string output = (folder / "long (AVI Video).avi").string();

  TOrvAVConverter component;
  component.SetLogLevel(llQuiet);
  component.SetProgressInterval(100);
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false, finished = false;
  int64_t settled = -1, peak = 0;
  component.OnProgress = [&](TCustomOrvAVConverter*, int32_t, int32_t, int32_t, int32_t currentMs, float,
                             float, int64_t, int32_t totalMs) {
    std::lock_guard lock(mutex);
    const int64_t resident = ResidentBytes();
    // From a tenth of the way, every buffer the run needs exists.
    if (settled < 0 && totalMs > 0 && currentMs * 10 >= totalMs) settled = resident;
    if (settled >= 0) peak = std::max(peak, resident);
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
    ASSERT_TRUE(changed.wait_for(lock, 900s, [&] { return done; }));
    EXPECT_TRUE(finished);
    ASSERT_GT(settled, 0);
    EXPECT_LT(peak - settled, 16 << 20) << "settled at " << settled << " bytes, peak " << peak;
  }
  component.DropAllTasks();
  transcode_test::TDecoded got = transcode_test::DecodeFile(output);
  EXPECT_EQ(got.DecodeErrors, 0);
  EXPECT_NEAR(got.VideoSeconds, 600.0, 1.0);
  EXPECT_NEAR(got.AudioSeconds, 600.0, 1.0);
}

}  // namespace
