// Inputs on which a fuzz target found a fault, reduced (libFuzzer's -minimize_crash) and kept as
// bytes. Each is converted to AVI through the component the way fuzz_convert does, and must end as
// its case says instead of crashing or exhausting memory.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "AVProbe.h"
#include "JobRules.h"
#include "OrvAVConverter.h"

using namespace component;
namespace fs = std::filesystem;

namespace {

struct TFound {
  const char* Name;  // also the source's file name
  std::vector<uint8_t> Bytes;
  std::string Message;  // the task's failure message; empty: it must convert
};

// A PCM WAV header claiming 1,074,244,676 Hz: the resampler built a filter of 1.6 GB for it before
// giving up (the out-of-memory stop of fuzz_convert).
const TFound kGigahertzWav = {
    "gigahertz.wav",
    {0x52, 0x49, 0x46, 0x46, 0x44, 0x62, 0x05, 0x00, 0x57, 0x41, 0x56, 0x45, 0x66, 0x6d, 0x74, 0x20,
     0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x44, 0xac, 0x07, 0x40, 0x10, 0xb1, 0x02, 0x00,
     0x04, 0x00, 0x10, 0x00, 0x64, 0x61, 0x74, 0x61, 0x20, 0x0b, 0xf7, 0x74, 0x61, 0x6b, 0xe1, 0x0f},
    "Can not resample 2 channels @ 1074244676 Hz to 2 channels @ 44100 Hz"};

struct TOutcome {
  int Terminations = 0;
  bool Finished = false, Failed = false;
  std::string Message;
};

TOutcome Convert(const TFound& found, const fs::path& dir) {
  const std::string source = (dir / found.Name).string();
  std::ofstream(source, std::ios::binary)
      .write(reinterpret_cast<const char*>(found.Bytes.data()), static_cast<std::streamsize>(found.Bytes.size()));
  TOrvAVConverter converter;
  EXPECT_TRUE(converter.BindLibraries(QV_LIB_DIR, true)) << converter.LastFailure();
  converter.SetLogLevel(llQuiet);
  TOutcome outcome;
  if (!converter.Probe().OpenMedia(source)) {
    ADD_FAILURE() << converter.Probe().LastError();
    return outcome;
  }
  const int32_t index = converter.AddSourceTask(source);
  converter.Probe().CloseMedia();
  if (index < 0) {
    ADD_FAILURE() << converter.LastFailure();
    return outcome;
  }
  TFFmpeg* task = converter.TaskEngine(index);
  TOutputOptions record = jobrules::TargetRecord(jobrules::kAviLabel, source,
                                                 jobrules::ReadSourceFacts(task->Probe()));
  if (!converter.SetTaskTarget(index, (dir / "output.avi").string(), &record)) {
    ADD_FAILURE() << converter.LastFailure();
    return outcome;
  }
  converter.OnTerminate = [&](TCustomOrvAVConverter*, int32_t taskIndex, bool finished, bool failed,
                              const std::string& message) {
    if (taskIndex < 0) return;
    ++outcome.Terminations;
    outcome.Finished = finished;
    outcome.Failed = failed;
    outcome.Message = message;
  };
  // Synchronous, without a main loop: RunTasks returns once the task has ended.
  converter.RunTasks(0);
  converter.OnTerminate = nullptr;
  return outcome;
}

// The process's peak resident size so far.
int64_t PeakMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

// Far above what converting a few bytes needs, even under the sanitizers; far below the faults.
constexpr int64_t kMemoryCeilingMb = 1024;

TEST(FuzzFound, EachReducedInputEndsAsItsCaseSaysWithinBoundedMemory) {
  ASSERT_LT(PeakMegabytes(), kMemoryCeilingMb);
  for (const TFound& found : {kGigahertzWav}) {
    SCOPED_TRACE(found.Name);
    const fs::path dir = fs::path(QV_TEST_BUILD_DIR) / "found" / found.Name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    const TOutcome outcome = Convert(found, dir);
    EXPECT_EQ(outcome.Terminations, 1);
    if (found.Message.empty()) {
      EXPECT_TRUE(outcome.Finished && !outcome.Failed) << outcome.Message;
    } else {
      EXPECT_TRUE(outcome.Failed);
      EXPECT_EQ(outcome.Message, found.Message);
    }
    EXPECT_LT(PeakMegabytes(), kMemoryCeilingMb) << "peak resident size in MB";
  }
}

}  // namespace
