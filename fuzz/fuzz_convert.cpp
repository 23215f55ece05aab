// Arbitrary bytes converted to AVI through the component, as the command line hosts it: probe,
// task, the AVI record from the source's facts, a worker thread and a main loop.
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "AVProbe.h"
#include "FuzzScratch.h"
#include "JobRules.h"
#include "LibraryLoader.h"
#include "MainLoop.h"
#include "OrvAVConverter.h"

namespace {

using namespace component;

// Output time per input: a damaged header can claim hours.
constexpr int32_t kOutputCapMs = 1500;
// Wall-clock bound per input, well inside libFuzzer's -timeout, after which the run is canceled.
constexpr int kCancelAfterMs = 8000;

int ThreadCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    closedir(dir);
  }
  return count;
}

// The worker frees its task as it ends, after the final event: wait for it, so that nothing of one
// input is still alive (or allocating) when the next begins and the leak check counts.
void WaitForThreads(int baseline) {
  for (int i = 0; i < 5000 && ThreadCount() > baseline; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

struct TEvents {
  std::mutex Mutex;
  int Terminations = 0;
  int Finals = 0;
  bool Done = false;
  bool SilentFailure = false;
  uint64_t LogBytes = 0;
};

void Convert(const std::string& source, const std::filesystem::path& outputDir) {
  TOrvAVConverter converter;
  if (!converter.BindLibraries(libbind::ExecutableLibDir(), true)) {
    std::fprintf(stderr, "fuzz_convert: %s\n", converter.LastFailure().c_str());
    std::abort();
  }
  // Library lines go through the log capture and the component's routing to a handler.
  converter.SetLogLevel(llInfo);

  if (!converter.Probe().OpenMedia(source)) return;
  TInputOptions input;
  input.FileName = source;
  const int32_t index = converter.AddSourceTask(source, &input);
  converter.Probe().CloseMedia();
  if (index < 0) return;
  TFFmpeg* task = converter.TaskEngine(index);
  TOutputOptions record = jobrules::TargetRecord(jobrules::kAviLabel, task->Probe().MediaFileName(),
                                                 jobrules::ReadSourceFacts(task->Probe()));
  record.DurationMs = kOutputCapMs;
  const std::string output = (outputDir / "output.avi").string();
  if (!converter.SetTaskTarget(index, output, &record)) {
    if (converter.LastFailure().empty()) qvfuzz::Broken("a refused target says nothing");
    converter.DropTask(index);
    return;
  }

  TMainLoop loop;
  TEvents events;
  converter.PostDelayed = [&loop](int ms, std::function<void()> action) {
    loop.PostDelayed(ms, std::move(action));
  };
  converter.OnLog = [&events](TCustomOrvAVConverter*, int32_t, TLogLevel, const std::string& text) {
    std::lock_guard lock(events.Mutex);
    events.LogBytes += text.size();
  };
  converter.OnProgress = [](TCustomOrvAVConverter*, int32_t, int32_t, int32_t, int32_t, float, float,
                            int64_t, int32_t) {};
  static const bool verbose = std::getenv("QV_FUZZ_VERBOSE") != nullptr;
  converter.OnTerminate = [&](TCustomOrvAVConverter*, int32_t taskIndex, bool finished, bool failed,
                              const std::string& message) {
    std::lock_guard lock(events.Mutex);
    if (verbose && taskIndex >= 0)
      std::fprintf(stderr, "fuzz_convert: %s %s\n", failed ? "failed:" : finished ? "done" : "canceled",
                   message.c_str());
    if (taskIndex < 0) {
      ++events.Finals;
      loop.Quit();
    } else {
      ++events.Terminations;
      events.Done = finished && !failed;
      events.SilentFailure = failed && message.empty();
    }
  };
  loop.PostDelayed(kCancelAfterMs, [&converter] { converter.CancelTasks(); });
  converter.RunTasks(1);
  loop.Run();
  {
    std::lock_guard lock(events.Mutex);
    if (events.Terminations != 1 || events.Finals != 1) qvfuzz::Broken("one termination and one final event");
    std::error_code ec;
    if (events.Done && !std::filesystem::is_regular_file(output, ec)) qvfuzz::Broken("done without an output");
    if (events.SilentFailure) qvfuzz::Broken("a failure that does not say why");
  }
  converter.OnLog = nullptr;
  converter.OnProgress = nullptr;
  converter.OnTerminate = nullptr;
  converter.PostDelayed = nullptr;
  converter.DropAllTasks();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qvfuzz::ScratchDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int baseline = ThreadCount();
  const std::string source = qvfuzz::WriteInput(data, size, "input.3gp");
  const std::filesystem::path outputDir = qvfuzz::ScratchDir() / "out";
  std::filesystem::create_directories(outputDir);
  Convert(source, outputDir);
  WaitForThreads(baseline);
  std::error_code ignored;
  std::filesystem::remove_all(outputDir, ignored);
  return 0;
}
