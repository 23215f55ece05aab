// The component on real engines: task list, run control, events, cancelling, log attribution.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AVProbe.h"
#include "AviCheck.h"
#include "FFmpeg.h"
#include "Functions.h"
#include "JobRules.h"
#include "LibrarySet.h"
#include "LogCapture.h"
#include "MainLoop.h"
#include "OrvAVConverter.h"
#include "TestMedia.h"
#include "fixture_names.h"

using namespace component;
namespace fs = std::filesystem;
namespace fx = qv::fixtures;
using namespace std::chrono_literals;

namespace {

using testmedia::Fixture;
using testmedia::LongClip;

fs::path Scratch(const std::string& name) { return testmedia::Scratch("converter", name); }


struct TEvent {
  int32_t Index;
  bool Finished, Exception;
  std::string Message;
  std::string Source;  // the source of the task that reported
  uint32_t Thread;
};

class Converter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TOrvAVConverter binder;
    ASSERT_TRUE(binder.BindLibraries(QV_LIB_DIR, true)) << binder.LastFailure();
  }

  void SetUp() override {
    Dir = Scratch(::testing::UnitTest::GetInstance()->current_test_info()->name());
    Component.SetLogLevel(llQuiet);
    Component.SetProgressInterval(100);
    Component.OnTerminate = [this](TCustomOrvAVConverter*, int32_t index, bool finished, bool exception,
                                   const std::string& message) {
      std::string source = index >= 0 ? Component.TaskEngine(index)->InputRecord.FileName : "";
      if (OnTerminateExtra) OnTerminateExtra(index);
      std::lock_guard lock(Mutex);
      Events.push_back({index, finished, exception, message, source, logcapture::CurrentThreadId()});
      Changed.notify_all();
    };
  }

  // Adds a task converting `source` to an AVI in the scratch folder (or to `output`); returns its
  // index.
  int32_t AddAvi(const std::string& source, const std::function<void(TOutputOptions&)>& adjust = {},
                 std::string output = {}) {
    TInputOptions input;
    int32_t index = Component.AddSourceTask(source, &input);
    EXPECT_GE(index, 0) << Component.LastFailure();
    if (index < 0) return index;
    TFFmpeg* task = Component.TaskEngine(index);
    if (output.empty()) {
      output = jobrules::UniqueOutputName(
          jobrules::BaseFileName(source, false, Dir.string()), ".avi", "AVI Video",
          [this](const std::string& name) { return jobrules::FileExists(name) || Taken.count(name); });
      Taken.insert(output);
    }
    TOutputOptions record = jobrules::TargetRecord(jobrules::kAviLabel, task->Probe().MediaFileName(),
                                                   jobrules::ReadSourceFacts(task->Probe()));
    if (adjust) adjust(record);
    EXPECT_TRUE(Component.SetTaskTarget(index, output, &record)) << Component.LastFailure();
    return index;
  }

  bool WaitForFinal(std::chrono::seconds limit = 120s) {
    return WaitUntil([this] { return !Events.empty() && Events.back().Index == -1; }, limit);
  }

  // Waits for a condition on the recorded state (checked under Mutex).
  bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds limit = 120s) {
    std::unique_lock lock(Mutex);
    return Changed.wait_for(lock, limit, condition);
  }

  std::vector<TEvent> TakeEvents() {
    std::lock_guard lock(Mutex);
    return Events;
  }

  std::vector<int32_t> Indexes() {
    std::vector<int32_t> out;
    for (const auto& e : TakeEvents()) out.push_back(e.Index);
    return out;
  }

  fs::path Dir;
  std::set<std::string> Taken;
  std::mutex Mutex;
  std::condition_variable Changed;
  std::vector<TEvent> Events;
  std::function<void(int32_t)> OnTerminateExtra;
  TOrvAVConverter Component;  // last: destroyed first, while the handlers' state still exists
};

// An output that is a pipe nobody reads yet: the task writing it keeps running, stalled in
// write(2), until the test drains it.
class TStalledOutput {
 public:
  explicit TStalledOutput(fs::path path) : Path(std::move(path)) {
    // Left undrained when a check fails, the writer then gets an error instead of the signal.
    std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(mkfifo(Path.c_str(), 0600), 0) << Path;
    // Open first, so that the engine's open for writing finds a reader and does not wait.
    Fd = open(Path.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_GE(Fd, 0);
    EXPECT_GT(fcntl(Fd, F_SETPIPE_SZ, 4096), 0);  // small: the file's header fills it
  }
  ~TStalledOutput() {
    if (Reader.joinable()) Reader.join();
    close(Fd);
  }
  TStalledOutput(const TStalledOutput&) = delete;
  TStalledOutput& operator=(const TStalledOutput&) = delete;

  // Whether a thread of this process sleeps inside write(2) to this pipe: the task's worker, or
  // the video encoder thread it started, which the worker then waits for.
  bool WriterBlocked() const {
    for (const auto& task : fs::directory_iterator("/proc/self/task"))
      if (Blocked(task.path() / "syscall")) return true;
    return false;
  }

  // Reads everything until the writer closes.
  void Drain() {
    if (Reader.joinable()) return;
    Reader = std::thread([fd = Fd] {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      std::vector<char> buffer(1 << 16);
      while (read(fd, buffer.data(), buffer.size()) > 0) {
      }
    });
  }

  const fs::path Path;

 private:
  // A running thread reads "running" there.
  bool Blocked(const fs::path& syscallFile) const {
    std::ifstream in(syscallFile);
    long number = -1;
    std::string fd;
    if (!(in >> number >> fd) || number != SYS_write) return false;
    // fs::equivalent refuses two pipes.
    struct stat written {}, ours {};
    return stat(("/proc/self/fd/" + std::to_string(std::stol(fd, nullptr, 16))).c_str(), &written) == 0 &&
           stat(Path.c_str(), &ours) == 0 && written.st_dev == ours.st_dev && written.st_ino == ours.st_ino;
  }

  int Fd = -1;
  std::thread Reader;
};

// The fixtures' creation time, 2021-06-01T12:00:00Z: every finished output is dated by it.
constexpr time_t kFixtureCreated = 1622548800;

time_t ModificationTime(const std::string& file) {
  struct stat info {};
  return stat(file.c_str(), &info) == 0 ? info.st_mtim.tv_sec : -1;
}

bool ThreadGone(uint32_t thread) { return !fs::exists("/proc/self/task/" + std::to_string(thread)); }

// Polls until the condition holds; false when a generous limit passes first.
bool Eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 60s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

}  // namespace

TEST_F(Converter, PropertiesAndUnreadableSources) {
  EXPECT_EQ(Component.Version(), "2.2");
  Component.SetProgressInterval(50);
  EXPECT_EQ(Component.ProgressInterval(), 100);
  Component.SetProgressInterval(250);
  EXPECT_EQ(Component.ProgressInterval(), 250);

  for (auto name : {fx::kText, fx::kEmpty, std::string_view("missing.3gp")}) {
    TInputOptions record;
    EXPECT_EQ(Component.AddSourceTask(Fixture(name), &record), -1) << name;
    EXPECT_NE(Component.LastFailure().find(Fixture(name)), std::string::npos) << Component.LastFailure();
    EXPECT_EQ(record.FileName, Fixture(name)) << "the caller's record gets the name";
  }
  EXPECT_EQ(Component.TaskTotal(), 0);
  EXPECT_FALSE(Component.SetTaskTarget(0, (Dir / "x.avi").string()));
  EXPECT_NE(Component.LastFailure().find("out of bounds"), std::string::npos);
  EXPECT_THROW(Component.TaskEngine(0), std::out_of_range);
  EXPECT_THROW(Component.DropTask(-1), std::out_of_range);

  // Nothing to run, or nothing left to run: no event at all.
  Component.RunTasks(1);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(TakeEvents().empty());
  Component.DropAllTasks();
  EXPECT_TRUE(Component.LastFailure().empty());
}

TEST_F(Converter, OneAtATimeReportsEachTaskThenTheEndAndMayDropFromTheEnd) {
  for (auto name : {fx::kH263Aac, fx::kMpeg4Aac, fx::kH264Aac}) AddAvi(Fixture(name));
  std::vector<uint32_t> threads;
  OnTerminateExtra = [&](int32_t index) {
    if (index >= 0) threads.push_back(Component.TaskEngine(index)->ThreadId());
    // The host frees the tasks from the final event while their workers unwind.
    if (index == -1) Component.DropAllTasks();
  };
  Component.RunTasks(1);
  ASSERT_TRUE(WaitForFinal());
  auto events = TakeEvents();
  ASSERT_EQ(Indexes(), (std::vector<int32_t>{0, 1, 2, -1}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(events[i].Finished) << events[i].Message;
    EXPECT_FALSE(events[i].Exception) << events[i].Message;
    EXPECT_EQ(events[i].Thread, threads[i]) << "reported on the task's own worker";
  }
  EXPECT_TRUE(events[3].Finished);
  EXPECT_EQ(Component.TaskTotal(), 0);
  EXPECT_TRUE(avi_check::CompleteAvi((Dir / "h263_aac (AVI Video).avi").string(), avi_check::kH263Aac));
  EXPECT_TRUE(avi_check::CompleteAvi((Dir / "mpeg4_aac (AVI Video).avi").string(), avi_check::kMpeg4Aac));
  EXPECT_TRUE(avi_check::CompleteAvi((Dir / "h264_aac (AVI Video).avi").string(), avi_check::kH264Aac));
}

TEST_F(Converter, TasksThatRanDoNotRunAgain) {
  AddAvi(Fixture(fx::kH263Aac));
  Component.RunTasks(1);
  ASSERT_TRUE(WaitForFinal());
  ASSERT_EQ(TakeEvents().size(), 2u);
  Component.RunTasks(1);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(TakeEvents().size(), 2u) << "a list is refilled for every run";
}

TEST_F(Converter, TwoAtOnceStartTheThirdFromTheFirstTermination) {
  for (auto name : {fx::kH263Aac, fx::kMpeg4Aac, fx::kH263Aac}) AddAvi(Fixture(name));
  std::mutex gate;
  std::condition_variable opened;
  bool released = false;
  uint32_t thirdAtFirstEnd = 1;
  OnTerminateExtra = [&](int32_t index) {
    std::unique_lock lock(gate);
    if (index >= 0 && thirdAtFirstEnd == 1) thirdAtFirstEnd = Component.TaskEngine(2)->ThreadId();
    opened.wait(lock, [&] { return released; });
  };
  // Taken now: once a worker holds the gate inside its event, it also holds the component.
  TFFmpeg* tasks[] = {Component.TaskEngine(0), Component.TaskEngine(1), Component.TaskEngine(2)};
  Component.RunTasks(2);
  uint32_t first = tasks[0]->ThreadId(), second = tasks[1]->ThreadId();
  EXPECT_NE(first, 0u);
  EXPECT_NE(second, 0u);
  EXPECT_NE(first, second);
  EXPECT_EQ(tasks[2]->ThreadId(), 0u) << "the third waits for a free slot";
  {
    std::lock_guard lock(gate);
    released = true;
    opened.notify_all();
  }
  ASSERT_TRUE(WaitForFinal());
  EXPECT_EQ(thirdAtFirstEnd, 0u) << "not started before the first termination";
  auto indexes = Indexes();
  ASSERT_EQ(indexes.size(), 4u);
  EXPECT_EQ(indexes.back(), -1);
  std::sort(indexes.begin(), indexes.end() - 1);
  EXPECT_EQ(indexes, (std::vector<int32_t>{0, 1, 2, -1}));
  uint32_t third = Component.TaskEngine(2)->ThreadId();
  EXPECT_NE(third, 0u);
}

TEST_F(Converter, SynchronousModeRunsEveryTaskOnTheMainThread) {
  for (auto name : {fx::kH263Aac, fx::kVideoOnly, fx::kAudioOnly}) AddAvi(Fixture(name));
  TMainLoop loop;
  Component.PostDelayed = [&loop](int ms, std::function<void()> action) { loop.PostDelayed(ms, std::move(action)); };
  std::vector<std::chrono::steady_clock::time_point> ends;
  OnTerminateExtra = [&](int32_t index) {
    ends.push_back(std::chrono::steady_clock::now());
    if (index == -1) loop.Quit();
  };
  const uint32_t main = logcapture::CurrentThreadId();
  auto start = std::chrono::steady_clock::now();
  Component.RunTasks(0);
  EXPECT_TRUE(TakeEvents().empty()) << "nothing runs before the loop does";
  loop.Run();
  auto events = TakeEvents();
  ASSERT_EQ(Indexes(), (std::vector<int32_t>{0, 1, 2, -1}));
  for (const auto& e : events) EXPECT_EQ(e.Thread, main);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(events[i].Finished) << events[i].Message;
    EXPECT_EQ(Component.TaskEngine(i)->ThreadId(), main);
  }
  EXPECT_GE(ends[0] - start, 100ms);
  EXPECT_GE(ends[2] - start, 300ms) << "each start waits 100 ms";
}

TEST_F(Converter, CancelDuringTheSecondOfThree) {
  AddAvi(Fixture(fx::kH263Aac));
  AddAvi(LongClip());
  AddAvi(Fixture(fx::kMpeg4Aac));
  std::mutex gate;
  std::condition_variable progressed;
  bool secondRunning = false;
  Component.OnProgress = [&](TCustomOrvAVConverter*, int32_t index, int32_t, int32_t, int32_t, float, float,
                             int64_t, int32_t) {
    std::lock_guard lock(gate);
    if (index == 1) secondRunning = true;
    progressed.notify_all();
  };
  Component.RunTasks(1);
  {
    std::unique_lock lock(gate);
    ASSERT_TRUE(progressed.wait_for(lock, 60s, [&] { return secondRunning; }));
  }
  Component.CancelTasks();
  ASSERT_TRUE(WaitForFinal());
  auto events = TakeEvents();
  // The stopped task and the unstarted one report from different threads, in either order.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].Index, -1);
  std::sort(events.begin(), events.end() - 1, [](const TEvent& a, const TEvent& b) { return a.Index < b.Index; });
  ASSERT_EQ(events[0].Index, 0);
  ASSERT_EQ(events[1].Index, 1);
  ASSERT_EQ(events[2].Index, 2);
  EXPECT_TRUE(events[0].Finished);
  EXPECT_FALSE(events[1].Finished) << "the running task was stopped";
  EXPECT_FALSE(events[1].Exception) << events[1].Message;
  EXPECT_FALSE(events[2].Finished);
  EXPECT_FALSE(events[2].Exception);
  EXPECT_EQ(events[2].Message, "");
  EXPECT_TRUE(events[3].Finished) << "the final event reads finished even after a cancel";
  for (const auto& name : Taken) {
    if (name.find("long_") != std::string::npos) {
      EXPECT_TRUE(avi_check::CompleteAvi(name, avi_check::kStoppedLong)) << "stopped output is complete";
      EXPECT_GT(ModificationTime(name), kFixtureCreated) << "a stopped output keeps the time it was written";
    } else if (name.find("h263_aac") != std::string::npos) {
      EXPECT_EQ(ModificationTime(name), kFixtureCreated) << "a finished output is dated by its recording";
    }
  }
}

// "Verify each file": each output is decoded on its task's thread once it is closed. A good one
// passes; one made short or damaged before the check (the seam stands for a disk that lost it)
// fails with what the check found, and stays, with the time it was written.
TEST_F(Converter, VerificationPassesAGoodOutputAndFailsADamagedOneWhichStays) {
  // Noise over the second half of a few pictures in the middle; the chunks around them stay.
  const auto scribble = [](const std::string& file) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<size_t> pictures;
    for (size_t at = bytes.find("00dc"); at != std::string::npos; at = bytes.find("00dc", at + 4))
      pictures.push_back(at);
    ASSERT_GT(pictures.size(), 20u);
    uint32_t seed = 7;
    for (size_t n = 10; n < 14; ++n) {
      const size_t at = pictures[n] + 8;
      size_t size = 0;
      for (int b = 1; b <= 4; ++b) size = size << 8 | static_cast<uint8_t>(bytes[at - b]);
      for (size_t i = at + size / 2; i < at + size && i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
    }
    f.seekp(0);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  struct TCase {
    const char* Name;
    std::function<void(const std::string&)> Damage;
    const char* Found;  // what the message says; null: the check passes
  };
  const TCase cases[] = {
      {"intact", nullptr, nullptr},
      {"short", [](const std::string& file) { fs::resize_file(file, fs::file_size(file) / 2); },
       "stream #0 (video) decodes to 0.9"},
      {"scribbled", scribble, "stream #0 (video) has "},
  };
  Component.SetVerifyOutputs(true);
  std::vector<std::string> outputs;
  std::vector<uint32_t> checkedOn(std::size(cases), 0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const int32_t index = AddAvi(Fixture(fx::kRecorded));
    ASSERT_EQ(index, static_cast<int32_t>(i));
    outputs.emplace_back();
    Component.TaskEngine(index)->BeforeVerify = [&, i](const std::string& file) {
      checkedOn[i] = logcapture::CurrentThreadId();
      outputs[i] = file;
      if (cases[i].Damage) cases[i].Damage(file);
    };
  }
  Component.RunTasks(1);
  ASSERT_TRUE(WaitForFinal());
  const auto events = TakeEvents();
  ASSERT_EQ(Indexes(), (std::vector<int32_t>{0, 1, 2, -1}));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Name);
    TFFmpeg* task = Component.TaskEngine(static_cast<int32_t>(i));
    EXPECT_EQ(checkedOn[i], task->ThreadId()) << "checked on the task's thread";
    ASSERT_FALSE(outputs[i].empty());
    ASSERT_TRUE(fs::exists(outputs[i])) << "kept";
    if (!cases[i].Found) {
      EXPECT_TRUE(events[i].Finished) << events[i].Message;
      EXPECT_FALSE(events[i].Exception);
      EXPECT_TRUE(task->Verified);
      EXPECT_EQ(ModificationTime(outputs[i]), 1563100200) << "dated 2019-07-14T10:30:00Z";
      const transcode_test::TDecoded in = transcode_test::DecodeFile(Fixture(fx::kRecorded));
      EXPECT_TRUE(avi_check::CompleteAvi(outputs[i], {176, 144, true, in.VideoFrames, transcode_test::SamplesAt(in, 44100)}));
      continue;
    }
    EXPECT_FALSE(events[i].Finished);
    EXPECT_TRUE(events[i].Exception);
    EXPECT_FALSE(task->Verified);
    EXPECT_TRUE(task->VerifyFailed);
    const std::string prefix = "The check of '" + outputs[i] + "' failed: ";
    EXPECT_EQ(events[i].Message.rfind(prefix, 0), 0u) << events[i].Message;
    EXPECT_NE(events[i].Message.find(cases[i].Found), std::string::npos) << events[i].Message;
    EXPECT_EQ(events[i].Message.substr(events[i].Message.size() - 18), "; the file is kept");
    EXPECT_GT(ModificationTime(outputs[i]), kFixtureCreated) << "not dated: it failed";
  }
}

TEST_F(Converter, AFailingTaskReportsItsMessageAndTheNextStillRuns) {
  std::vector<std::string> logged;
  Component.OnLog = [&](TCustomOrvAVConverter*, int32_t index, TLogLevel level, const std::string& text) {
    if (index == 0 && level == llQuiet) logged.push_back(text);
  };
  // MPEG-4 cannot code a time base finer than 1/65535: the encoder refuses to open.
  int32_t bad = AddAvi(Fixture(fx::kH263Aac), [](TOutputOptions& r) {
    r.VideoCodec = "mpeg4";
    r.FrameRate = "100000";
  });
  AddAvi(Fixture(fx::kMpeg4Aac));
  ASSERT_EQ(bad, 0);
  Component.RunTasks(1);
  ASSERT_TRUE(WaitForFinal());
  auto events = TakeEvents();
  ASSERT_EQ(Indexes(), (std::vector<int32_t>{0, 1, -1}));
  EXPECT_TRUE(events[0].Exception);
  EXPECT_FALSE(events[0].Finished);
  EXPECT_FALSE(events[0].Message.empty());
  EXPECT_TRUE(events[1].Finished) << events[1].Message;
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back(), events[0].Message) << "the error also reaches the log";
}

TEST_F(Converter, DroppingTaskZeroRenumbersTheRest) {
  const std::vector<std::string> sources = {Fixture(fx::kH263Aac), Fixture(fx::kMpeg4Aac), Fixture(fx::kVideoOnly)};
  for (const auto& s : sources) AddAvi(s);
  Component.DropTask(0);
  ASSERT_EQ(Component.TaskTotal(), 2);
  EXPECT_EQ(Component.TaskEngine(0)->TaskIndex(), 0);
  EXPECT_EQ(Component.TaskEngine(1)->InputRecord.FileName, sources[2]);
  Component.RunTasks(1);
  ASSERT_TRUE(WaitForFinal());
  auto events = TakeEvents();
  ASSERT_EQ(Indexes(), (std::vector<int32_t>{0, 1, -1}));
  EXPECT_EQ(events[0].Source, sources[1]);
  EXPECT_EQ(events[1].Source, sources[2]);
}

TEST_F(Converter, LibraryLinesAreAttributedToTheTaskOnTheLoggingThread) {
  Component.SetLogLevel(llError);
  std::vector<std::pair<int32_t, std::string>> marks;
  Component.OnLog = [&](TCustomOrvAVConverter*, int32_t index, TLogLevel level, const std::string& text) {
    if (text.rfind("mark", 0) == 0) {
      EXPECT_EQ(level, llError);
      marks.emplace_back(index, text);
    }
  };
  AddAvi(Fixture(fx::kH263Aac));
  AddAvi(Fixture(fx::kVideoOnly));
  OnTerminateExtra = [&](int32_t index) {
    // Runs on the task's worker: a library line from here belongs to that task.
    if (index >= 0) {
      lib::avutil.av_log(nullptr, AV_LOG_ERROR, "mark ");
      lib::avutil.av_log(nullptr, AV_LOG_ERROR, "%d\n", index);
    }
  };
  Component.RunTasks(1);
  ASSERT_TRUE(WaitForFinal());
  lib::avutil.av_log(nullptr, AV_LOG_ERROR, "mark main\n");
  lib::avutil.av_log(nullptr, AV_LOG_INFO, "mark filtered\n");
  EXPECT_EQ(marks, (std::vector<std::pair<int32_t, std::string>>{{0, "mark 0"}, {1, "mark 1"}, {-1, "mark main"}}));
}

TEST_F(Converter, WorkerThreadsTakeThePriority) {
  const int callerNice = getpriority(PRIO_PROCESS, logcapture::CurrentThreadId());
  std::vector<int> nice;
  Component.SetThreadPriority(tpLowest);
  AddAvi(Fixture(fx::kH263Aac));
  OnTerminateExtra = [&](int32_t index) {
    if (index >= 0) nice.push_back(getpriority(PRIO_PROCESS, logcapture::CurrentThreadId()));
  };
  Component.RunTasks(1);
  ASSERT_TRUE(WaitForFinal());
  EXPECT_EQ(nice, std::vector<int>{19});
  EXPECT_EQ(getpriority(PRIO_PROCESS, logcapture::CurrentThreadId()), callerNice) << "the caller keeps its own";
}

// The window's second Convert after a cancel: it drops the list and starts a new one while the
// stopped worker of the old run is still finishing. That worker's end must not drive the new run.
TEST_F(Converter, AStoppedTaskOfADroppedRunNeitherStartsNorEndsTheNextRun) {
  std::atomic<bool> newRun{false};
  std::set<int32_t> ended;
  int mostAtOnce = 0;
  // Set before any run: the old run's late events read it.
  OnTerminateExtra = [&](int32_t index) {
    // Under the component lock, which the start step also holds: the started set is exact.
    if (index < 0 || !newRun) return;
    int running = 0;
    for (int32_t i = 0; i < Component.TaskTotal(); ++i)
      if (Component.TaskEngine(i)->ThreadId() != 0 && !ended.count(i)) ++running;
    mostAtOnce = std::max(mostAtOnce, running);
    ended.insert(index);
  };
  TStalledOutput oldOutput(Dir / "old.avi");
  AddAvi(LongClip(), {}, oldOutput.Path.string());
  AddAvi(Fixture(fx::kH263Aac));
  AddAvi(Fixture(fx::kMpeg4Aac));
  Component.RunTasks(1);
  const uint32_t oldWorker = Component.TaskEngine(0)->ThreadId();
  ASSERT_NE(oldWorker, 0u);
  // Stalled on its full output, it cannot see the stop request before the test lets it.
  ASSERT_TRUE(Eventually([&] { return oldOutput.WriterBlocked(); }));
  Component.CancelTasks();
  // The window goes idle at the first termination after the cancel: a task that never started.
  ASSERT_TRUE(WaitUntil([&] { return !Events.empty(); }));

  Component.DropAllTasks();
  size_t firstNew = 0;
  {
    std::lock_guard lock(Mutex);
    firstNew = Events.size();
    newRun = true;
  }
  TStalledOutput newOutput(Dir / "new.avi");
  AddAvi(Fixture(fx::kVideoOnly), {}, newOutput.Path.string());
  AddAvi(Fixture(fx::kH263Aac));
  AddAvi(Fixture(fx::kAudioOnly));
  Component.RunTasks(1);
  // The new first task cannot end before its output is drained; the old worker ends meanwhile.
  oldOutput.Drain();
  ASSERT_TRUE(Eventually([&] { return ThreadGone(oldWorker); }));
  newOutput.Drain();
  ASSERT_TRUE(WaitForFinal());

  auto events = TakeEvents();
  std::vector<int32_t> indexes;
  for (size_t i = firstNew; i < events.size(); ++i) indexes.push_back(events[i].Index);
  EXPECT_EQ(indexes, (std::vector<int32_t>{0, 1, 2, -1})) << "only the new run's tasks, in order, once each";
  EXPECT_EQ(mostAtOnce, 1) << "one task at a time with a parallel count of 1";
  for (size_t i = firstNew; i + 1 < events.size(); ++i)
    EXPECT_TRUE(events[i].Finished) << events[i].Index << ": " << events[i].Message;
}

TEST_F(Converter, ThrowingHandlersAreLoggedAndTheRunGoesOn) {
  std::vector<std::pair<int32_t, std::string>> errors;
  Component.OnLog = [&](TCustomOrvAVConverter*, int32_t index, TLogLevel level, const std::string& text) {
    std::lock_guard lock(Mutex);
    if (level == llError) errors.emplace_back(index, text);
    Changed.notify_all();
  };
  Component.OnProgress = [](TCustomOrvAVConverter*, int32_t, int32_t, int32_t, int32_t, float, float, int64_t,
                            int32_t) { throw std::runtime_error("progress boom"); };
  auto record = Component.OnTerminate;
  Component.OnTerminate = [record](TCustomOrvAVConverter* sender, int32_t index, bool finished, bool exception,
                                   const std::string& message) {
    record(sender, index, finished, exception, message);
    if (index == 0) throw std::runtime_error("terminate boom");
    if (index == -1) throw 42;
  };
  for (auto name : {fx::kH263Aac, fx::kMpeg4Aac, fx::kVideoOnly}) AddAvi(Fixture(name));
  Component.RunTasks(1);
  ASSERT_TRUE(WaitForFinal());
  const std::pair<int32_t, std::string> finalError{-1, "Error occurs OnTerminate: unknown exception"};
  ASSERT_TRUE(WaitUntil([&] { return std::count(errors.begin(), errors.end(), finalError) == 1; }));

  auto events = TakeEvents();
  ASSERT_EQ(Indexes(), (std::vector<int32_t>{0, 1, 2, -1}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(events[i].Finished) << "a throwing progress handler does not end the task";
    EXPECT_FALSE(events[i].Exception) << events[i].Message;
  }
  std::lock_guard lock(Mutex);
  EXPECT_EQ(std::count(errors.begin(), errors.end(),
                       std::pair<int32_t, std::string>{0, "Error occurs OnTerminate: terminate boom"}),
            1);
  for (int32_t index : {0, 1, 2})
    EXPECT_NE(std::find(errors.begin(), errors.end(),
                        std::pair<int32_t, std::string>{index, "Error occurs OnProgress: progress boom"}),
              errors.end())
        << "every task reports progress at least once, at its end: " << index;
}

TEST_F(Converter, AThrowingLogHandlerWritesToStandardErrorInsteadOfRecursing) {
  int calls = 0;
  Component.OnLog = [&](TCustomOrvAVConverter*, int32_t, TLogLevel, const std::string&) {
    {
      std::lock_guard lock(Mutex);
      ++calls;
    }
    throw std::runtime_error("log boom");
  };
  Component.OnProgress = [](TCustomOrvAVConverter*, int32_t, int32_t, int32_t, int32_t, float, float, int64_t,
                            int32_t) { throw std::runtime_error("progress boom"); };
  // The encoder refuses to open: the task's error goes to the log handler too.
  AddAvi(Fixture(fx::kH263Aac), [](TOutputOptions& r) {
    r.VideoCodec = "mpeg4";
    r.FrameRate = "100000";
  });
  AddAvi(Fixture(fx::kMpeg4Aac));
  testing::internal::CaptureStderr();
  Component.RunTasks(1);
  const bool ended = WaitForFinal();
  const std::string written = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended);
  auto events = TakeEvents();
  ASSERT_EQ(Indexes(), (std::vector<int32_t>{0, 1, -1}));
  EXPECT_TRUE(events[0].Exception);
  EXPECT_TRUE(events[1].Finished) << events[1].Message;

  // Each failure of the log handler is written once; none is handed back to it.
  int writtenFailures = 0;
  for (size_t at = 0; (at = written.find("Error occurs OnLog: log boom\n", at)) != std::string::npos; ++at)
    ++writtenFailures;
  std::lock_guard lock(Mutex);
  EXPECT_GT(calls, 0);
  EXPECT_EQ(writtenFailures, calls) << written;
  EXPECT_NE(written.find("Error occurs OnProgress: progress boom\n"), std::string::npos) << written;
}
