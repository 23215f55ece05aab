// The library log callback: level filter, context prefix, per-thread joining, splitting, cut.
#include <gtest/gtest.h>

#include <cstdarg>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LibrarySet.h"
#include "LogCapture.h"
#include "ffmpeg.h"

using namespace component;
using namespace component::logcapture;

namespace {

// One delivered line; the defaulted equality lets a test compare a whole vector of lines against
// the expected ones in one check.
struct TLine {
  uint32_t Thread;
  int Level;
  std::string Text;
  bool operator==(const TLine&) const = default;
};

class TCollector : public TLogReceiver {
 public:
  // Registration lasts exactly as long as the collector, so the fixture member sees every line
  // logged while a test runs.
  TCollector() { AddReceiver(this); }
  ~TCollector() override { RemoveReceiver(this); }
  // Can be called from several logging threads at once, so appending is guarded by the mutex.
  void ReceiveLibraryLine(uint32_t threadId, int level, const std::string& line) override {
    std::lock_guard lock(Mutex);
    Lines.push_back({threadId, level, line});
  }
  // Hands over everything gathered since the previous call, under the same lock, so each check
  // sees only the lines its own logging calls produced.
  std::vector<TLine> Take() {
    std::lock_guard lock(Mutex);
    return std::move(Lines);
  }

 private:
  std::mutex Mutex;
  std::vector<TLine> Lines;
};

// The library passes the callback a va_list, so this variadic wrapper builds one from printf-style
// arguments.
void Log(void* context, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LibraryLogCallback(context, level, format, args);
  va_end(args);
}

const char* FakeName(void*) { return "fake"; }
// The name callback returns "fake", so a line logged with this class is expected to begin "[fake @
// " followed by an address.
const AVClass kFakeClass = [] {
  AVClass c{};
  c.class_name = "FakeClass";
  c.item_name = FakeName;
  c.version = LIBAVUTIL_VERSION_INT;
  return c;
}();
struct TFakeContext {
  // The class pointer is the first member, where the library looks for a context's class.
  const AVClass* Class = &kFakeClass;
};

class LogCapture : public ::testing::Test {
 protected:
  // Starts each test at info level with no half-finished text, so a leftover fragment from an
  // earlier test cannot join this test's first line.
  void SetUp() override {
    libbind::SetLibraryLogLevel(AV_LOG_INFO);
    ClearPendingLines();
  }
  void TearDown() override { ClearPendingLines(); }
  TCollector Collector;
  // Thread id of the test's own thread, the one every line logged directly from the test body is
  // expected to carry.
  const uint32_t Me = CurrentThreadId();
};

// Lines in short: a long run of one letter as the letter and a count.
std::string Brief(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    // Length of the opening run of one letter: 2045 'p' then "ab" gives 2045 and prints as p x2045
    // + "ab"; a line of one letter only gives npos, taken as its whole length.
    size_t run = line.empty() ? 0 : line.find_first_not_of(line[0]);
    if (run == std::string::npos) run = line.size();
    out += "\n  ";
    if (run > 16)
      out += line.substr(0, 1) + " x" + std::to_string(run) + " + ";
    else
      run = 0;
    out += "\"" + line.substr(run) + "\"";
  }
  return out;
}

}  // namespace

// A piece without a line feed emits nothing; the prefix is added once, when the line starts, not
// again for the later piece.
TEST_F(LogCapture, PiecesJoinIntoOneLineWithThePrefixOnlyInFront) {
  TFakeContext context;
  Log(&context, AV_LOG_INFO, "Stream %d: ", 0);
  EXPECT_TRUE(Collector.Take().empty());
  Log(&context, AV_LOG_INFO, "%s\n", "Audio");
  auto lines = Collector.Take();
  ASSERT_EQ(lines.size(), 1u);
  char prefix[64];
  // The expected prefix formats the address of kFakeClass as eight uppercase hex digits.
  std::snprintf(prefix, sizeof(prefix), "[fake @ %08lX]", reinterpret_cast<unsigned long>(&kFakeClass));
  EXPECT_EQ(lines[0], (TLine{Me, AV_LOG_INFO, std::string(prefix) + "Stream 0: Audio"}));
}

TEST_F(LogCapture, SplitsAtEveryLineFeedAndKeepsTheTailForTheNextMessage) {
  // Two complete lines go out at once, while "thr" waits and becomes "three" with the next
  // message; the trailing "\n\n" then yields an empty line.
  Log(nullptr, AV_LOG_ERROR, "one\ntwo\nthr");
  EXPECT_EQ(Collector.Take(), (std::vector<TLine>{{Me, AV_LOG_ERROR, "one"}, {Me, AV_LOG_ERROR, "two"}}));
  Log(nullptr, AV_LOG_ERROR, "ee\n\n");
  EXPECT_EQ(Collector.Take(), (std::vector<TLine>{{Me, AV_LOG_ERROR, "three"}, {Me, AV_LOG_ERROR, ""}}));
}

TEST_F(LogCapture, LevelFilterFollowsTheLibraryLevel) {
  Log(nullptr, AV_LOG_DEBUG, "hidden\n");
  Log(nullptr, AV_LOG_INFO, "shown\n");
  // At the quiet level even panic is dropped; only a message logged at the quiet level itself
  // still passes.
  libbind::SetLibraryLogLevel(AV_LOG_QUIET);
  Log(nullptr, AV_LOG_PANIC, "hidden too\n");
  Log(nullptr, AV_LOG_QUIET, "quiet passes\n");
  auto lines = Collector.Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Text, "shown");
  EXPECT_EQ(lines[1].Text, "quiet passes");
}

TEST_F(LogCapture, UnfinishedLinesArePerThread) {
  Log(nullptr, AV_LOG_INFO, "main ");
  uint32_t other = 0;
  // The worker completes its line while "main " is still pending on the test thread, so pending
  // text is kept per thread.
  std::thread([&] {
    other = CurrentThreadId();
    Log(nullptr, AV_LOG_INFO, "worker ");
    Log(nullptr, AV_LOG_INFO, "line\n");
  }).join();
  Log(nullptr, AV_LOG_INFO, "line\n");
  EXPECT_EQ(Collector.Take(), (std::vector<TLine>{{other, AV_LOG_INFO, "worker line"},
                                                  {Me, AV_LOG_INFO, "main line"}}));
  // Clearing drops what was pending.
  Log(nullptr, AV_LOG_INFO, "lost ");
  ClearPendingLines();
  Log(nullptr, AV_LOG_INFO, "fresh\n");
  EXPECT_EQ(Collector.Take(), (std::vector<TLine>{{Me, AV_LOG_INFO, "fresh"}}));
}

TEST_F(LogCapture, AnOverlongLineIsCutAndNoOtherLineIsLost) {
  // By the third case, 2045 + 2 kept characters fill a line, so the cases expect kMaxLineLength to
  // be 2047. Text past it is dropped up to the next line feed, and the lines after a cut arrive
  // intact.
  const std::string cut(kMaxLineLength, 'x');
  const std::string pend(kMaxLineLength, 'p');
  struct TCase {
    const char* Name;
    std::vector<std::string> Messages;  // each logged as one call
    std::vector<std::string> Lines;
  } cases[] = {
      {"long first line, then short ones in the same message",
       {std::string(5000, 'x') + "\nshort one\nshort two\n"},
       {cut, "short one", "short two"}},
      {"pending text near the limit, then two lines",
       {std::string(2040, 'p'), "abc\nxyz\n"},
       {std::string(2040, 'p') + "abc", "xyz"}},
      {"pending text just past the limit once joined",
       {std::string(2045, 'p'), "abc\nxyz\n"},
       {std::string(2045, 'p') + "ab", "xyz"}},
      {"pending text that already fills the line",
       {pend, "abc\nxyz\n"},
       {pend, "xyz"}},
      {"an unfinished line that keeps growing stays one cut line",
       {std::string(3000, 'p'), std::string(3000, 'q'), "tail\nnext\n"},
       {pend, "next"}},
      {"a long line in the middle",
       {"before\n" + std::string(4096, 'x') + "\nafter\n"},
       {"before", cut, "after"}},
  };
  for (const auto& c : cases) {
    for (const auto& message : c.Messages) Log(nullptr, AV_LOG_INFO, "%s", message.c_str());
    std::vector<std::string> texts;
    for (const auto& line : Collector.Take()) texts.push_back(line.Text);
    EXPECT_TRUE(texts == c.Lines) << c.Name << "\ngot:" << Brief(texts) << "\nwanted:" << Brief(c.Lines);
  }

  // The prefix counts toward the line it begins.
  TFakeContext context;
  // The cut line must still be kMaxLineLength long and start with the prefix, so the prefix uses
  // up part of the limit.
  Log(&context, AV_LOG_INFO, "%s\nend\n", std::string(5000, 'x').c_str());
  auto lines = Collector.Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Text.size(), kMaxLineLength);
  EXPECT_EQ(lines[0].Text.rfind("[fake @ ", 0), 0u);
  EXPECT_EQ(lines[1].Text, "end");
}

TEST_F(LogCapture, ConcurrentThreadsNeverMixTheirLines) {
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        Log(nullptr, AV_LOG_INFO, "t%d ", t);
        Log(nullptr, AV_LOG_INFO, "n%d\n", i);
      }
    });
  for (auto& thread : threads) thread.join();
  auto lines = Collector.Take();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    int t = -1, n = -1;
    // Each line carries its thread's piece and its count; getting both fields back shows that the
    // two pieces of one line were never split across threads.
    ASSERT_EQ(std::sscanf(line.Text.c_str(), "t%d n%d", &t, &n), 2) << line.Text;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(n, next[t]++) << "lines of one thread arrive whole and in order";
  }
}
