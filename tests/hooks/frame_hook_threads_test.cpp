// Engines on different threads add hooks at the same time: the process-wide module table is shared.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "hook_test_support.h"

using namespace libbind;
using namespace hooktest;

namespace {

const auto* const BoundLibraries = ::testing::AddGlobalTestEnvironment(new TBoundLibraries);

TEST(FrameHookThreads, ConcurrentAddsShareOneLoadAndKeepTheirOwnContexts) {
  const std::string probe = TestModule("probe");
  const std::string probeUpper = std::string(QV_TEST_BUILD_DIR) + "/modules/PROBE_hook.so";
  const std::string absent = std::string(QV_TEST_BUILD_DIR) + "/modules/absent_hook.so";
  constexpr int kThreads = 8, kRounds = 20;
  // The upper-case name has no file of its own: it resolves only once the module is in the table.
  TFrameHookList loaded;
  ASSERT_EQ(AddVideoHook(loaded, probe), kHookOk);
  TLogCapture log;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        TFrameHookList list;
        int mark = (t + round) % 9 + 1;
        bool ok = AddVideoHook(list, (t % 2 ? probe : probeUpper) + " " + std::to_string(mark)) ==
                      kHookOk &&
                  AddVideoHook(list, ExampleModule(t % 3 ? "box" : "grayscale") +
                                         (t % 3 ? "|0|0|1|1|000000" : "")) == kHookOk &&
                  AddVideoHook(list, absent) == kHookLoadFailed;
        TPicture picture(4, 4, 0, 0);
        picture.Run(list);
        // The probe wrote its mark; the box (when there) then painted the same sample black.
        ok = ok && picture.At(0, 0, 0) == (t % 3 ? 16 : mark);
        if (!ok) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(ModuleValue<int>(probe, "probe_loads"), 1);
  EXPECT_EQ(log.Taken().size(), static_cast<size_t>(kThreads * kRounds));
}

}  // namespace
