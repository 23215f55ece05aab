// The loader on its own, without a window: results handed from its thread in order, a few at a
// time, and stopping part-way. Free of Qt, so that the thread sanitizer sees every hand-over.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "AVProbe.h"
#include "OrvAVConverter.h"
#include "SourceLoader.h"
#include "TestFiles.h"
#include "TestMedia.h"
#include "fixture_names.h"

namespace fs = std::filesystem;
namespace fx = qv::fixtures;

namespace {

// The loader's `ready`, as a window's event loop would see it.
struct TReady {
  std::mutex Mutex;
  std::condition_variable Changed;
  int Calls = 0;
  void Signal() {
    std::lock_guard lock(Mutex);
    ++Calls;
    Changed.notify_all();
  }
  void WaitPast(int seen) {
    std::unique_lock lock(Mutex);
    Changed.wait(lock, [&] { return Calls > seen; });
  }
  int Seen() {
    std::lock_guard lock(Mutex);
    return Calls;
  }
};

}  // namespace

TEST(SourceLoader, HandsOverEachSourceWithItsOpenedTaskInOrder) {
  const fs::path root = testmedia::Scratch("app", "loader_order");
  fs::create_directories(root / "Phone" / "b");
  fs::copy_file(testmedia::Fixture(fx::kH263Amr), root / "Phone" / "b" / "clip.3gp");
  fs::copy_file(testmedia::Fixture(fx::kText), root / "Phone" / "a.3gp");
  fs::create_directory_symlink("..", root / "Phone" / "b" / "up");
  fs::copy_file(testmedia::Fixture(fx::kH264Aac), root / "Phone" / "c.3gp");

  component::TOrvAVConverter converter;
  ASSERT_TRUE(converter.BindLibraries(QV_LIB_DIR, true));
  TReady ready;
  app::TSourceLoader loader(converter, [&] { ready.Signal(); });
  loader.Add({(root / "Phone").string(), testmedia::Fixture(fx::kMpeg4Aac), (root / "nothing").string()});

  std::vector<std::pair<std::string, std::string>> taken;  // source, relative folder
  for (bool idle = false; !idle;) {
    const int seen = ready.Seen();
    std::vector<app::TSourceLoader::TLoaded> some = loader.Take(1, idle);
    EXPECT_LE(some.size(), 1u);
    for (auto& loaded : some) {
      ASSERT_TRUE(loaded.Task) << loaded.Failure;
      EXPECT_EQ(loaded.Task->Probe().MediaFileName(), loaded.Item.Source);
      taken.emplace_back(loaded.Item.Source, loaded.Item.Relative);
    }
    if (!idle) ready.WaitPast(seen);
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {(root / "Phone" / "b" / "clip.3gp").string(), "Phone/b"},
      {(root / "Phone" / "c.3gp").string(), "Phone"},
      {testmedia::Fixture(fx::kMpeg4Aac), ""}};
  EXPECT_EQ(taken, expected);

  // Idle again: a later entry starts it anew.
  loader.Add({testmedia::Fixture(fx::kVideoOnly)});
  bool idle = false;
  std::vector<app::TSourceLoader::TLoaded> later;
  while (later.empty() || !idle) {
    const int seen = ready.Seen();
    for (auto& loaded : loader.Take(10, idle)) later.push_back(std::move(loaded));
    if (!idle) ready.WaitPast(seen);
  }
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].Item.Source, testmedia::Fixture(fx::kVideoOnly));
  // A task taken joins the list as the window adds it.
  EXPECT_EQ(converter.AppendTask(std::move(later[0].Task)), 0);

  // The list's sources opened again for another run: one result each, in order, the place in its
  // tree kept; a file gone or no longer media gives why instead of being left out.
  const component::jobrules::TSourceItem clip{(root / "Phone" / "b" / "clip.3gp").string(), "Phone/b", true, {}, false};
  const std::string gone = (root / "Phone" / "gone.3gp").string();
  const std::string text = (root / "Phone" / "a.3gp").string();
  loader.Reopen({clip, {gone, "Phone", true, {}, false}, {text, "Phone", true, {}, false}});
  std::vector<app::TSourceLoader::TLoaded> again;
  for (idle = false; !idle;) {
    const int seen = ready.Seen();
    for (auto& loaded : loader.Take(10, idle)) again.push_back(std::move(loaded));
    if (!idle) ready.WaitPast(seen);
  }
  ASSERT_EQ(again.size(), 3u);
  ASSERT_TRUE(again[0].Task) << again[0].Failure;
  EXPECT_EQ(again[0].Item.Relative, "Phone/b");
  EXPECT_EQ(again[1].Item.Source, gone);
  EXPECT_FALSE(again[1].Task);
  EXPECT_NE(again[1].Failure.find(gone), std::string::npos) << again[1].Failure;
  EXPECT_EQ(again[2].Item.Source, text);
  EXPECT_FALSE(again[2].Task);
  EXPECT_FALSE(again[2].Failure.empty());
}

TEST(SourceLoader, StopsPartWayAndFreesWhatWasNotTaken) {
  const fs::path many = testmedia::Scratch("app", "loader_stop");
  for (int i = 0; i < 100; ++i)
    fs::create_symlink(testmedia::Fixture(fx::kH263Amr), many / ("clip" + std::to_string(i) + ".3gp"));
  component::TOrvAVConverter converter;
  ASSERT_TRUE(converter.BindLibraries(QV_LIB_DIR, true));
  TReady ready;
  app::TSourceLoader loader(converter, [&] { ready.Signal(); });
  loader.Add({many.string()});
  ready.WaitPast(0);
  loader.Stop();
  bool idle = false;
  EXPECT_TRUE(loader.Take(1000, idle).empty());
  EXPECT_TRUE(idle);
  loader.Add({many.string()});  // once stopped, it stays stopped
  EXPECT_TRUE(loader.Take(1000, idle).empty());
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  transcode_test::BindLibraries();
  return RUN_ALL_TESTS();
}
