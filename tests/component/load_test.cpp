// The component under load: batches of phone clips two at a time, over and over, leave every
// output right and the process with the files and threads it had (memory_test.cpp checks that a
// long input converts without the memory growing).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "AVProbe.h"
#include "AviCheck.h"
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

size_t EntriesIn(const char* folder) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// A converter that runs whole batches and waits for each run's final event.
class TBatchRunner {
 public:
  TBatchRunner() {
    Component.SetLogLevel(llQuiet);
    Component.OnTerminate = [this](TCustomOrvAVConverter*, int32_t index, bool finished, bool exception,
                                   const std::string& message) {
      std::lock_guard lock(Mutex);
      if (index < 0) {
        ++Finals;
      } else {
        Ended.push_back(index);
        if (!finished || exception) Problems.push_back(std::to_string(index) + ": " + message);
      }
      Changed.notify_all();
    };
  }
  TOrvAVConverter Component;
  std::mutex Mutex;
  std::condition_variable Changed;
  int Finals = 0;
  std::vector<int32_t> Ended;
  std::vector<std::string> Problems;

  // Converts every source into `folder`; the outputs in task order.
  std::vector<std::string> Run(const std::vector<std::string>& sources, const fs::path& folder, int parallel) {
    std::vector<std::string> outputs;
    std::set<std::string> taken;
    for (const std::string& source : sources) {
      TInputOptions input;
      const int32_t index = Component.AddSourceTask(source, &input);
      EXPECT_GE(index, 0) << Component.LastFailure();
      if (index < 0) continue;
      TFFmpeg* task = Component.TaskEngine(index);
      std::string output = jobrules::UniqueOutputName(
          jobrules::BaseFileName(source, false, folder.string()), ".avi", "AVI Video",
          [&](const std::string& name) { return taken.count(name) || jobrules::FileExists(name); });
      taken.insert(output);
      TOutputOptions record = jobrules::TargetRecord(jobrules::kAviLabel, task->Probe().MediaFileName(),
                                                     jobrules::ReadSourceFacts(task->Probe()));
      EXPECT_TRUE(Component.SetTaskTarget(index, output, &record)) << Component.LastFailure();
      outputs.push_back(output);
    }
    {
      std::lock_guard lock(Mutex);
      Finals = 0;
      Ended.clear();
    }
    Component.RunTasks(parallel);
    std::unique_lock lock(Mutex);
    EXPECT_TRUE(Changed.wait_for(lock, 600s, [this] { return Finals > 0; }));
    // Exactly one termination per task and one final event.
    std::vector<int32_t> ended = Ended;
    std::sort(ended.begin(), ended.end());
    std::vector<int32_t> expected(outputs.size());
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<int32_t>(i);
    EXPECT_EQ(ended, expected);
    EXPECT_EQ(Finals, 1);
    lock.unlock();
    Component.DropAllTasks();
    return outputs;
  }
};

// Worker threads free themselves just after their task's last event: give them time to go.
void WaitForThreads(size_t count) {
  for (auto end = std::chrono::steady_clock::now() + 30s;
       EntriesIn("/proc/self/task") > count && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
}

class Load : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(transcode_test::BindLibraries()); }
};

TEST_F(Load, BatchesOfTwentyTwoAtATimeLeaveEveryOutputRightAndNothingBehind) {
  const std::pair<std::string_view, avi_check::TShape> kinds[] = {
      {fx::kH263Amr, avi_check::kH263Amr},         {fx::kH263Aac, avi_check::kH263Aac},
      {fx::kMpeg4Aac, avi_check::kMpeg4Aac},       {fx::kH264Aac, avi_check::kH264Aac},
      {fx::kH264Variable, avi_check::kH264Variable}, {fx::kAudioOnly, avi_check::kAudioOnly},
      {fx::kVideoOnly, avi_check::kVideoOnly},     {fx::kAudioOffset, avi_check::kAudioOffset},
  };
  std::vector<std::string> sources;
  std::vector<avi_check::TShape> expected;
  for (int i = 0; i < 20; ++i) {
    const auto& [name, shape] = kinds[i % std::size(kinds)];
    sources.push_back(testmedia::Fixture(name));
    expected.push_back(shape);
  }
  const fs::path folder = testmedia::Scratch("load", "batches");
  TBatchRunner runner;
  // A first batch settles whatever the libraries set up once per process; its workers end on
  // their own just after their last event.
  const size_t threadsAtStart = EntriesIn("/proc/self/task");
  runner.Run({sources.begin(), sources.begin() + 2}, folder, 2);
  fs::remove_all(folder);
  WaitForThreads(threadsAtStart);
  const size_t filesBefore = EntriesIn("/proc/self/fd");
  const size_t threadsBefore = EntriesIn("/proc/self/task");

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::create_directories(folder);
    const std::vector<std::string> outputs = runner.Run(sources, folder, 2);
    ASSERT_EQ(outputs.size(), sources.size());
    for (size_t i = 0; i < outputs.size(); ++i) EXPECT_TRUE(avi_check::CompleteAvi(outputs[i], expected[i]));
    fs::remove_all(folder);
  }
  {
    std::lock_guard lock(runner.Mutex);
    EXPECT_TRUE(runner.Problems.empty()) << runner.Problems.front();
  }
  WaitForThreads(threadsBefore);
  EXPECT_EQ(EntriesIn("/proc/self/task"), threadsBefore);
  EXPECT_EQ(EntriesIn("/proc/self/fd"), filesBefore);
}

}  // namespace
