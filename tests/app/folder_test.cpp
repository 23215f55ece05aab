// Whole folders in the job list: what a folder adds, where its outputs go, and the list filling
// off the user-interface thread.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QDropEvent>
#include <QMimeData>
#include <QTableWidget>
#include <QTimer>
#include <set>

#include "AppRig.h"
#include "AviCheck.h"
#include "TestFiles.h"
#include "fixture_names.h"

using namespace apptest;
namespace fx = qv::fixtures;

namespace {

QString Q(const fs::path& path) { return QString::fromStdString(path.string()); }

// Phone/2024/clip.3gp, Phone/clip.3gp (the same name one folder up) and Phone/z_link.3gp (a link
// to a clip), beside a text file, an empty folder, a dead link and a link back up to Phone.
fs::path MakePhoneTree(const fs::path& root) {
  const fs::path phone = root / "Phone";
  fs::create_directories(phone / "2024");
  fs::create_directories(phone / "empty");
  fs::copy_file(testmedia::Fixture(fx::kH263Amr), phone / "2024" / "clip.3gp");
  fs::copy_file(testmedia::Fixture(fx::kText), phone / "2024" / "notes.3gp");
  fs::create_directory_symlink("..", phone / "2024" / "back");
  fs::create_symlink("gone.3gp", phone / "2024" / "dead.3gp");
  fs::copy_file(testmedia::Fixture(fx::kH264Aac), phone / "clip.3gp");
  fs::create_symlink(testmedia::Fixture(fx::kMpeg4Aac), phone / "z_link.3gp");
  return phone;
}

// Every file under `folder`, relative to it, in name order.
std::set<std::string> FilesUnder(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) names.insert(fs::relative(entry.path(), folder).string());
  return names;
}

std::string Avi(const std::string& stem) { return stem + " (AVI Video).avi"; }

}  // namespace

// A folder named on the command line, with a file beside it: Convert pressed while the files are
// still being opened waits for them all, and the folder's outputs mirror its tree.
TEST(Folders, AddsEveryMediaFileInNameOrderAndMirrorsTheTree) {
  TRig rig("folder_tree");
  app::TfrmMain& window = rig.Open();
  const fs::path phone = MakePhoneTree(rig.Root / "sources");
  const fs::path out = rig.Root / "out";
  rig.Control<QLineEdit>("txtOutput")->setText(Q(out));

  window.AddFiles({Q(phone), FixtureQ(fx::kH263Aac)});
  EXPECT_TRUE(window.Loading());
  rig.Click("btnConvert");
  ASSERT_TRUE(rig.WaitFor([&] { return window.Converting(); }));
  ASSERT_TRUE(rig.WaitIdle());
  EXPECT_EQ(rig.Caption(), "Quorvendale [Done]");

  const QString folder = Q(phone) + "/";
  const std::vector<std::pair<QString, QString>> rows = {{"clip.3gp", folder + "2024/"},
                                                         {"clip.3gp", folder},
                                                         {"z_link.3gp", folder},
                                                         {"h263_aac.3gp", QString(QV_FIXTURE_DIR) + "/"}};
  ASSERT_EQ(window.RowCount(), static_cast<int>(rows.size()));
  for (int row = 0; row < window.RowCount(); ++row) {
    EXPECT_EQ(window.RowText(row, 0), rows[row].first) << row;
    EXPECT_EQ(window.RowText(row, 2), rows[row].second) << row;
    EXPECT_EQ(rig.Status(row), "Done") << row;
  }

  // Nothing for the text file, the links that lead nowhere or back up, or the empty folder; the
  // file added by itself goes straight into the output folder, as always.
  EXPECT_EQ(FilesUnder(out), (std::set<std::string>{"Phone/2024/" + Avi("clip"), "Phone/" + Avi("clip"),
                                                    "Phone/" + Avi("z_link"), Avi("h263_aac")}));
  EXPECT_TRUE(avi_check::CompleteAvi((out / "Phone" / "2024" / Avi("clip")).string(), avi_check::kH263Amr));
  EXPECT_TRUE(avi_check::CompleteAvi((out / "Phone" / Avi("clip")).string(), avi_check::kH264Aac));
  EXPECT_TRUE(avi_check::CompleteAvi((out / "Phone" / Avi("z_link")).string(), avi_check::kMpeg4Aac));
  EXPECT_TRUE(avi_check::CompleteAvi((out / Avi("h263_aac")).string(), avi_check::kH263Aac));
  EXPECT_EQ(window.RowOutput(0), (out / "Phone" / "2024" / Avi("clip")).string());

  // Again: the mirrored names are claimed like any other, nothing is overwritten.
  rig.ConvertAndWait(true);
  EXPECT_EQ(window.RowOutput(0), (out / "Phone" / "2024" / "clip (AVI Video [1]).avi").string());
  EXPECT_EQ(FilesUnder(out).size(), 8u);
}

// Through "Add Folder...", with the same-folder setting: each output lands beside its source.
TEST(Folders, SameFolderSettingPutsEachOutputBesideItsSource) {
  TRig rig("folder_same");
  const fs::path elsewhere = rig.Root / "elsewhere";
  app::TfrmMain& window = rig.Open();
  const fs::path phone = MakePhoneTree(rig.Root / "sources");
  rig.Control<QLineEdit>("txtOutput")->setText(Q(elsewhere));
  rig.Control<QCheckBox>("chkSameFolder")->setChecked(true);
  window.chkSameFolderClick();

  rig.Dialogs.SourceFolders.push_back(Q(phone));
  auto* addFolder = rig.Window->findChild<QAction*>("actAddFolder");
  ASSERT_NE(addFolder, nullptr);
  EXPECT_EQ(addFolder->text(), "Add Folder...");
  addFolder->trigger();
  ASSERT_TRUE(rig.WaitIdle());
  ASSERT_EQ(window.RowCount(), 3);
  rig.ConvertAndWait();
  for (int row = 0; row < 3; ++row) EXPECT_EQ(rig.Status(row), "Done") << row;

  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_TRUE(avi_check::CompleteAvi((phone / "2024" / Avi("clip")).string(), avi_check::kH263Amr));
  EXPECT_TRUE(avi_check::CompleteAvi((phone / Avi("clip")).string(), avi_check::kH264Aac));
  // Beside the link, not beside the clip it leads to.
  EXPECT_TRUE(avi_check::CompleteAvi((phone / Avi("z_link")).string(), avi_check::kMpeg4Aac));

  // A cancelled chooser adds nothing.
  addFolder->trigger();
  EXPECT_FALSE(window.Loading());
  EXPECT_EQ(window.RowCount(), 3);
}

// Hundreds of files dropped as a folder: the drop returns at once, the rows come in order while
// the event loop runs, and the caption counts them.
TEST(Folders, ALargeFolderFillsTheListWhileTheWindowRuns) {
  constexpr int kClips = 300;
  TRig rig("folder_large");
  app::TfrmMain& window = rig.Open();
  const fs::path many = rig.Root / "many";
  fs::create_directories(many);
  for (int i = 0; i < kClips; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "clip%03d.3gp", i);
    fs::create_symlink(testmedia::Fixture(fx::kH263Amr), many / name);
  }
  fs::copy_file(testmedia::Fixture(fx::kText), many / "clip150.txt");

  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(Q(many))});
  QWidget* list = rig.Control<QTableWidget>("lvFiles")->viewport();
  QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(list, &enter);
  QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(list, &drop);
  EXPECT_TRUE(window.Loading());
  EXPECT_EQ(window.RowCount(), 0);
  // Added while the folder is still being opened: it comes after all of it.
  window.AddFiles({FixtureQ(fx::kH264Aac)});

  // Looked at between the event loop's turns, as anything else the window does would run.
  std::set<int> partial;  // row counts seen before the list was complete
  bool captionCounted = true;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    const int rows = window.RowCount();
    if (!window.Loading() || rows == 0) return;
    if (rows < kClips) partial.insert(rows);
    captionCounted &= rig.Caption() == QString("Quorvendale [Loading File %1...]").arg(rows);
  });
  watch.start(0);
  ASSERT_TRUE(rig.WaitFor([&] { return !window.Loading(); }));
  watch.stop();
  EXPECT_GT(partial.size(), 1u);
  EXPECT_TRUE(captionCounted);
  EXPECT_EQ(rig.Caption(), "Quorvendale [Ready]");
  ASSERT_EQ(window.RowCount(), kClips + 1);
  for (int i = 0; i < kClips; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "clip%03d.3gp", i);
    ASSERT_EQ(window.RowText(i, 0), name);
    ASSERT_EQ(rig.Status(i), "Ready") << i;
  }
  EXPECT_EQ(window.RowText(kClips, 0), "h264_aac.3gp");
  EXPECT_EQ(window.Converter().TaskTotal(), kClips + 1);
}

// Converting the list again opens every row's file anew off the window's thread: the click returns
// at once, a file gone since is that row's failure, the rest convert into new names of their tree;
// "Stop" before the files are open writes nothing.
TEST(Folders, ConvertingAgainOpensTheRowsOffTheWindowsThread) {
  constexpr int kClips = 6;
  TRig rig("folder_again");
  app::TfrmMain& window = rig.Open();
  const fs::path many = rig.Root / "sources" / "many";
  fs::create_directories(many);
  for (int i = 0; i < kClips; ++i)
    fs::create_symlink(testmedia::Fixture(fx::kH263Amr), many / ("clip" + std::to_string(i) + ".3gp"));
  const fs::path out = rig.Root / "out";
  rig.Control<QLineEdit>("txtOutput")->setText(Q(out));
  window.AddFiles({Q(many)});
  ASSERT_TRUE(rig.WaitFor([&] { return !window.Loading(); }));
  rig.ConvertAndWait();
  ASSERT_EQ(FilesUnder(out).size(), static_cast<size_t>(kClips));

  fs::remove(many / "clip2.3gp");
  rig.Dialogs.Answers.push_back(true);  // "already converted to this format": convert again
  rig.Click("btnConvert");
  EXPECT_TRUE(window.Loading());
  EXPECT_TRUE(window.Converting());
  EXPECT_EQ(rig.Control<QPushButton>("btnConvert")->text(), "Stop");
  ASSERT_TRUE(rig.WaitIdle());
  EXPECT_EQ(rig.Caption(), QString("Quorvendale [Done, 1 of %1 failed]").arg(kClips));
  for (int i = 0; i < kClips; ++i) {
    const std::string stem = "clip" + std::to_string(i);
    if (i == 2) {
      EXPECT_TRUE(rig.Status(i).startsWith("Failed: ")) << rig.Status(i).toStdString();
      EXPECT_FALSE(fs::exists(out / "many" / (stem + " (AVI Video [1]).avi")));
      continue;
    }
    EXPECT_EQ(rig.Status(i), "Done") << i;
    EXPECT_EQ(window.RowOutput(i), (out / "many" / (stem + " (AVI Video [1]).avi")).string());
  }
  EXPECT_TRUE(avi_check::CompleteAvi(window.RowOutput(5), avi_check::kH263Amr));

  const std::set<std::string> before = FilesUnder(out);
  rig.Dialogs.Answers.push_back(true);
  rig.Click("btnConvert");
  ASSERT_TRUE(window.Loading());
  rig.Click("btnConvert");  // "Stop" while the files are still being opened
  ASSERT_TRUE(rig.WaitIdle());
  EXPECT_FALSE(window.Loading());
  EXPECT_EQ(rig.Caption(), "Quorvendale [Job Canceled]");
  EXPECT_EQ(FilesUnder(out), before);
  EXPECT_EQ(rig.Status(0), "Canceled");
  EXPECT_TRUE(rig.Status(2).startsWith("Failed: "));
  EXPECT_EQ(window.Converter().TaskTotal(), 0);

  // And the list converts after that stop.
  rig.ConvertAndWait();
  EXPECT_EQ(rig.Status(0), "Done");
  EXPECT_TRUE(avi_check::CompleteAvi(window.RowOutput(0), avi_check::kH263Amr));
}

// Closing while files are still being opened stops the loading: no hang, nothing left behind.
TEST(Folders, ClosingWhileAFolderLoadsStopsIt) {
  TRig rig("folder_close");
  app::TfrmMain& window = rig.Open();
  const fs::path many = rig.Root / "many";
  fs::create_directories(many);
  for (int i = 0; i < 200; ++i)
    fs::create_symlink(testmedia::Fixture(fx::kH263Amr), many / ("clip" + std::to_string(i) + ".3gp"));
  window.AddFiles({Q(many)});
  ASSERT_TRUE(rig.WaitFor([&] { return window.RowCount() > 0; }));
  rig.Close();
  EXPECT_EQ(rig.Dialogs.ExitWindows, 1);
}

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  transcode_test::BindLibraries();
  return RUN_ALL_TESTS();
}
