// The window's job list and conversion run, end to end on real files.
#include <gtest/gtest.h>

#include <QDropEvent>
#include <QMimeData>
#include <QTableWidget>
#include <QTemporaryDir>
#include <fstream>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <set>

#include "AppRig.h"
#include "AviCheck.h"
#include "TestFiles.h"
#include "fixture_names.h"

using namespace apptest;
namespace fx = qv::fixtures;

namespace {

// A complete AVI of the given shape, decoded end to end, its index present.
void ExpectGoodAvi(const std::string& path, const avi_check::TShape& shape) {
  // A non-fatal check, so one bad output is reported and the test still goes on to check the rest.
  EXPECT_TRUE(avi_check::CompleteAvi(path, shape));
}

// The name a run gives its output: number 0 gives "stem (AVI Video).avi", number 1 gives "stem
// (AVI Video [1]).avi", the next free name when the first is taken.
std::string OutputName(const fs::path& folder, const std::string& stem, int number = 0) {
  std::string tag = number ? " (AVI Video [" + std::to_string(number) + "]).avi" : " (AVI Video).avi";
  return (folder / (stem + tag)).string();
}

// Sorted, so two listings of the same folder compare equal whatever order the directory gives; a
// folder that was never made gives an empty list instead of an exception from directory_iterator.
std::vector<std::string> FilesIn(const fs::path& folder) {
  std::vector<std::string> names;
  if (fs::exists(folder))
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(JobList, AddsOnlyMediaFilesAndAppendsUntilARunEnds) {
  TRig rig("add");
  app::TfrmMain& window = rig.Open();

  // Not media: no row, the caption stays as it was.
  rig.Add({FixtureQ(fx::kText)});
  EXPECT_EQ(window.RowCount(), 0);
  EXPECT_EQ(rig.Caption(), "Quorvendale");
  // The file dialog was shown with the program's source filter even though its answer was then
  // refused.
  EXPECT_EQ(rig.Dialogs.LastFilter, app::kSourceFilter);

  // Three files give two rows: the empty file is passed over like the text file, so h264_aac.3gp
  // becomes row 1.
  rig.Add({FixtureQ(fx::kH263Amr), FixtureQ(fx::kEmpty), FixtureQ(fx::kH264Aac)});
  ASSERT_EQ(window.RowCount(), 2);
  EXPECT_EQ(window.RowText(0, 0), "h263_amr.3gp");
  EXPECT_EQ(window.RowText(0, 1), "Ready");
  // The third column holds the source's folder, with a trailing slash.
  EXPECT_EQ(window.RowText(0, 2), QString(QV_FIXTURE_DIR) + "/");
  EXPECT_EQ(window.RowText(1, 0), "h264_aac.3gp");
  EXPECT_EQ(rig.Caption(), "Quorvendale [Ready]");

  // A second add appends, and so does a drop onto the list.
  rig.Add({FixtureQ(fx::kVideoOnly)});
  auto* list = rig.Control<QTableWidget>("lvFiles");
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(FixtureQ(fx::kAudioOnly)), QUrl::fromLocalFile(FixtureQ(fx::kText))});
  // The drag must be accepted on enter, or the viewport would not take the drop that follows.
  QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(list->viewport(), &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(list->viewport(), &drop);
  // A drop is not followed by Add's own wait, so the loading it starts is waited for here; the
  // text file among the dropped URLs gives no row, hence 4.
  ASSERT_TRUE(rig.WaitIdle());
  ASSERT_EQ(window.RowCount(), 4);
  EXPECT_EQ(window.RowText(2, 0), "video_only.3gp");
  EXPECT_EQ(window.RowText(3, 0), "audio_only.3gp");

  // Every row has its task: converting gives one output per row.
  rig.Control<QLineEdit>("txtOutput")->setText(QString::fromStdString((rig.Root / "out").string()));
  // No question comes on a first run; the queued answer is cleared again by ConvertAndWait.
  rig.ConvertAndWait();
  EXPECT_EQ(FilesIn(rig.Root / "out").size(), 4u);
  EXPECT_EQ(rig.Caption(), "Quorvendale [Done]");

  // After a completed run, "Add..." starts a new list.
  rig.Add({FixtureQ(fx::kMpeg4Aac)});
  ASSERT_EQ(window.RowCount(), 1);
  EXPECT_EQ(window.RowText(0, 0), "mpeg4_aac.3gp");
}

TEST(JobList, FilesNamedAtStartAreAddedTheSameWay) {
  TRig rig("command_line");
  app::TfrmMain& window = rig.Open();
  rig.AddFiles({FixtureQ(fx::kH263Amr), FixtureQ(fx::kText)});
  EXPECT_EQ(window.RowCount(), 1);
  EXPECT_EQ(rig.Caption(), "Quorvendale [Ready]");
}

TEST(ConversionRun, ConvertsEveryRowIntoTheOutputFolderAndNumbersTheNextRun) {
  TRig rig("convert");
  app::TfrmMain& window = rig.Open();
  // A folder that does not exist yet, parents included.
  const fs::path out = rig.Root / "videos" / "phone" / "2026";
  rig.Dialogs.Folder = QString::fromStdString(out.string());
  // The button shows the folder dialog, whose answer Folder is returned on every call and fills
  // txtOutput.
  rig.Click("btnFolderChange");
  EXPECT_EQ(rig.Control<QLineEdit>("txtOutput")->text().toStdString(), out.string());

  QStringList sources = {FixtureQ(fx::kH263Amr), FixtureQ(fx::kH264Variable), FixtureQ(fx::kVideoOnly)};
  // The MP3 fixture is optional; without it the run covers three rows only.
  const bool haveMp3 = fs::exists(testmedia::Fixture(fx::kToneMp3));
  if (haveMp3) sources << FixtureQ(fx::kToneMp3);
  rig.Add(sources);
  ASSERT_EQ(window.RowCount(), sources.size());

  // Clicked directly rather than through ConvertAndWait, so the window's state can be checked
  // while the run is going.
  rig.Click("btnConvert");
  EXPECT_TRUE(window.Converting());
  EXPECT_EQ(rig.Control<QPushButton>("btnConvert")->text(), "Stop");
  EXPECT_FALSE(rig.Control<QPushButton>("btnOpen")->isEnabled());
  // Browse stays usable during a run while Add... is disabled.
  EXPECT_TRUE(rig.Control<QPushButton>("btnBrowse")->isEnabled());
  ASSERT_TRUE(rig.WaitIdle());
  EXPECT_EQ(rig.Caption(), "Quorvendale [Done]");
  EXPECT_EQ(rig.Control<QPushButton>("btnConvert")->text(), "Convert!");
  for (int row = 0; row < window.RowCount(); ++row) EXPECT_EQ(rig.Status(row), "Done") << row;

  ExpectGoodAvi(OutputName(out, "h263_amr"), avi_check::kH263Amr);
  ExpectGoodAvi(OutputName(out, "h264_variable"), avi_check::kH264Variable);
  ExpectGoodAvi(OutputName(out, "video_only"), avi_check::kVideoOnly);
  if (haveMp3) ExpectGoodAvi(OutputName(out, "tone"), avi_check::kTone);  // audio extension: no video

  // The same list again: asked first; No changes nothing.
  const auto before = FilesIn(out);
  // Cleared so that the question of this run is the only message recorded.
  rig.Dialogs.Messages.clear();
  rig.ConvertAndWait(false);
  ASSERT_EQ(rig.Dialogs.Messages.size(), 1u);
  EXPECT_EQ(rig.Dialogs.Messages[0],
            "Information|File(s) from the list was already converted to this format\n"
            "AVI Video (*.avi)\nDo you wish to convert agin?");
  EXPECT_EQ(FilesIn(out), before);
  EXPECT_EQ(rig.Caption(), "Quorvendale [Done]");

  // Yes: converted again under the next free names; nothing is overwritten.
  const auto firstSize = fs::file_size(OutputName(out, "h263_amr"));
  rig.ConvertAndWait(true);
  EXPECT_EQ(rig.Caption(), "Quorvendale [Done]");
  // Each source gets a second file beside its first: with four sources, 4 files become 8.
  EXPECT_EQ(FilesIn(out).size(), before.size() * 2);
  EXPECT_EQ(fs::file_size(OutputName(out, "h263_amr")), firstSize);
  ExpectGoodAvi(OutputName(out, "h263_amr", 1), avi_check::kH263Amr);
  // The row now points at the numbered output of the latest run.
  EXPECT_EQ(window.RowOutput(0), OutputName(out, "h263_amr", 1));
}

TEST(ConversionRun, StopDuringTheSecondOfThreeFiles) {
  TRig rig("stop");
  app::TfrmMain& window = rig.Open();
  const fs::path out = rig.Root / "out";
  rig.Control<QLineEdit>("txtOutput")->setText(QString::fromStdString(out.string()));
  // The long clip is put in the middle so that the stop lands while row 1 converts and row 2 has
  // not started.
  rig.Add({FixtureQ(fx::kH263Amr), QString::fromStdString(testmedia::LongClip()), FixtureQ(fx::kH264Aac)});
  ASSERT_EQ(window.RowCount(), 3);

  rig.Click("btnConvert");
  // Caught while the long clip converts: its cell shows a bar.
  ASSERT_TRUE(rig.WaitFor([&] { return rig.Percent(1) >= 10; }));
  EXPECT_EQ(rig.Status(0), "Done");
  EXPECT_EQ(rig.Caption(), "Quorvendale [Converting...]");
  fs::create_directories(QV_TEST_BUILD_DIR "/screenshots");
  EXPECT_TRUE(window.grab().save(QV_TEST_BUILD_DIR "/screenshots/converting.png"));

  rig.Click("btnConvert");  // "Stop"
  ASSERT_TRUE(rig.WaitIdle());
  EXPECT_EQ(rig.Caption(), "Quorvendale [Job Canceled]");
  EXPECT_EQ(rig.Status(0), "Done");
  EXPECT_EQ(rig.Status(1), "Canceled");
  // The row that never started is marked Canceled too, not left Ready.
  EXPECT_EQ(rig.Status(2), "Canceled");
  EXPECT_TRUE(rig.Control<QPushButton>("btnOpen")->isEnabled());

  // The stopped file is finished early and plays; the one never started leaves nothing once the
  // run's last event is in.
  const std::string longStem = fs::path(testmedia::LongClip()).stem().string();
  ASSERT_TRUE(rig.WaitFor([&] { return !fs::exists(OutputName(out, "h264_aac")); }));
  transcode_test::TDecoded partial = transcode_test::DecodeFile(OutputName(out, longStem));
  EXPECT_TRUE(partial.Opened);
  EXPECT_GT(partial.VideoFrames, 0);
  EXPECT_EQ(partial.DecodeErrors, 0);

  // Converting again right away rebuilds the list; every row converts, one at a time.
  rig.ConvertAndWait();
  EXPECT_EQ(rig.Caption(), "Quorvendale [Done]");
  for (int row = 0; row < 3; ++row) EXPECT_EQ(rig.Status(row), "Done") << row;
  // h263_amr kept its output from the first run, so it takes number 1; h264_aac left nothing and
  // takes the plain name again.
  ExpectGoodAvi(OutputName(out, "h263_amr", 1), avi_check::kH263Amr);
  ExpectGoodAvi(OutputName(out, "h264_aac"), avi_check::kH264Aac);
  // The stopped clip's partial file stays, so this run's output is numbered.
  EXPECT_TRUE(fs::exists(OutputName(out, longStem, 1)));
}

TEST(ConversionRun, EndingDuringARunLeavesAPlayableFile) {
  // Closed by the user (with the exit window), or asked to end by the system (without).
  for (const bool bySystem : {false, true}) {
    SCOPED_TRACE(bySystem ? "ended by the system" : "closed by the user");
    TRig rig(bySystem ? "end_running" : "close_running");
    const fs::path out = rig.Root / "out";
    rig.Open();
    rig.Control<QLineEdit>("txtOutput")->setText(QString::fromStdString(out.string()));
    rig.Add({QString::fromStdString(testmedia::LongClip()), FixtureQ(fx::kH263Amr)});
    rig.Click("btnConvert");
    // Percent(0) >= 0 means the long clip's row shows a bar, so the window ends with a run under
    // way.
    ASSERT_TRUE(rig.WaitFor([&] { return rig.Percent(0) >= 0; }));
    // Asked to end first, the window skips the exit window on close, as the count below checks.
    if (bySystem) rig.Window->EndOnRequest();
    rig.Close();
    EXPECT_EQ(rig.Dialogs.ExitWindows, bySystem ? 0 : 1);
    // conf.ini is written into the program folder, which the rig points at its own scratch copy.
    EXPECT_TRUE(fs::exists(rig.Root / "program" / "conf.ini"));
    const std::string stem = fs::path(testmedia::LongClip()).stem().string();
    transcode_test::TDecoded partial = transcode_test::DecodeFile(OutputName(out, stem));
    EXPECT_TRUE(partial.Opened);
    EXPECT_GT(partial.VideoFrames, 0);
    EXPECT_EQ(partial.DecodeErrors, 0);
    EXPECT_FALSE(fs::exists(OutputName(out, "h263_amr")));  // never started: nothing left
  }
}

// Whether the process has its own handler for `signal` (so sending it now cannot kill it).
bool Catches(pid_t pid, int signal) {
  // The status file gives caught signals as a hexadecimal mask in its "SigCgt:" line; bit signal-1
  // stands for the signal, so SIGTERM (15) is bit 14.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
  // No such line, or no readable file, counts as not caught, so WaitFor keeps polling until the
  // program has set its handler or the minute is up.
  return false;
}

TEST(Program, EndsOnTermAndHangupTheWayClosingDoes) {
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    TRig rig("signal_" + std::to_string(signal));
    // A copy, so that its conf.ini lands beside it in the scratch folder.
    const fs::path program = rig.Root / "program" / "quorvendale";
    fs::copy_file(QV_BIN_DIR "/quorvendale", program);
    // Its own, so that it cannot hand its file to a window of another test.
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    const QByteArray runtimePath = QFile::encodeName(runtime.path());
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // Only the child runs this: it sets its own environment and replaces itself with the program,
    // one clip as its argument, offscreen so no display is needed.
    if (pid == 0) {
      setenv("HOME", rig.Env.HomeFolder.c_str(), 1);
      setenv("XDG_RUNTIME_DIR", runtimePath.constData(), 1);
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      const std::string clip = testmedia::Fixture(fx::kH263Amr);
      execl(program.c_str(), program.c_str(), clip.c_str(), static_cast<char*>(nullptr));
      // _exit rather than exit, so a failed exec runs none of the parent's atexit handlers in the
      // child; 127 marks that failure.
      _exit(127);
    }
    // Sending the signal before the handler is in would take the default action and kill the
    // program, which WIFEXITED below would report.
    ASSERT_TRUE(TRig::WaitFor([&] { return Catches(pid, signal); }));
    kill(pid, signal);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The program must end by returning from its own handling, not be killed by the signal.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The first line of conf.ini shows it was written before the program ended.
    std::ifstream conf(rig.Root / "program" / "conf.ini");
    std::string first;
    std::getline(conf, first);
    EXPECT_EQ(first, "[Main]");
  }
}

TEST(ConversionRun, ARefusedFileFailsInItsOwnRowAndTheOthersConvert) {
  TRig rig("refused");
  app::TfrmMain& window = rig.Open();
  const fs::path out = rig.Root / "out";
  rig.Control<QLineEdit>("txtOutput")->setText(QString::fromStdString(out.string()));
  // A source name that leaves no room for the output's suffix within the file-name limit.
  const fs::path longName = rig.Root / (std::string(240, 'v') + ".3gp");
  // A copy of a working clip, so only the length of its name can make it fail.
  fs::copy_file(testmedia::Fixture(fx::kH263Aac), longName);
  rig.Add({FixtureQ(fx::kH263Amr), QString::fromStdString(longName.string()), FixtureQ(fx::kMpeg4Aac)});
  ASSERT_EQ(window.RowCount(), 3);

  rig.Dialogs.Messages.clear();
  rig.ConvertAndWait();
  // One error message for the whole run, not one per failed row.
  EXPECT_EQ(rig.Dialogs.Messages, std::vector<QString>{"|Error found"});
  EXPECT_EQ(rig.Status(0), "Done");
  EXPECT_TRUE(rig.Status(1).startsWith("Failed: ")) << rig.Status(1).toStdString();
  EXPECT_EQ(rig.Status(2), "Done");
  // Failures are counted against all rows of the run: 1 of 3.
  EXPECT_EQ(rig.Caption(), "Quorvendale [Done, 1 of 3 failed]");
  ExpectGoodAvi(OutputName(out, "mpeg4_aac"), avi_check::kMpeg4Aac);
  // Only the two converted rows leave files; the refused one writes none.
  EXPECT_EQ(FilesIn(out).size(), 2u);

  // With only a refused file left, the window still comes back to idle.
  rig.Add({QString::fromStdString(longName.string())});
  ASSERT_EQ(window.RowCount(), 1);
  rig.ConvertAndWait();
  EXPECT_FALSE(window.Converting());
  EXPECT_EQ(rig.Control<QPushButton>("btnConvert")->text(), "Convert!");
  EXPECT_EQ(rig.Caption(), "Quorvendale [Done, 1 of 1 failed]");
}

TEST(ConversionRun, TwoWindowsConvertingTheSameFileIntoOneFolderNeverShareAnOutput) {
  // Each rig has its own program, configuration and home folders; only the output folder below is
  // shared.
  TRig first("two_windows_a"), second("two_windows_b");
  const fs::path out = first.Root / "out";
  for (TRig* rig : {&first, &second}) {
    rig->Open();
    rig->Control<QLineEdit>("txtOutput")->setText(QString::fromStdString(out.string()));
    rig->Add({FixtureQ(fx::kH264Aac), FixtureQ(fx::kH263Amr)});
  }
  // Both windows run at once, each choosing names in the same folder.
  first.Click("btnConvert");
  second.Click("btnConvert");
  ASSERT_TRUE(first.WaitIdle());
  ASSERT_TRUE(second.WaitIdle());
  std::set<std::string> outputs;
  for (TRig* rig : {&first, &second})
    for (int row = 0; row < 2; ++row) {
      EXPECT_EQ(rig->Status(row), "Done");
      outputs.insert(rig->Window->RowOutput(row));
    }
  // Four distinct outputs and four files: each source gets the plain name in one window and number
  // 1 in the other, whichever window came first.
  EXPECT_EQ(outputs.size(), 4u);
  EXPECT_EQ(FilesIn(out).size(), 4u);
  for (int number : {0, 1}) {
    ExpectGoodAvi(OutputName(out, "h264_aac", number), avi_check::kH264Aac);
    ExpectGoodAvi(OutputName(out, "h263_amr", number), avi_check::kH263Amr);
  }
}

TEST(ConversionRun, EmptyListAsksForAFile) {
  TRig rig("empty");
  rig.Open();
  rig.Click("btnConvert");
  // With no rows, Convert asks for a file and no run starts.
  EXPECT_EQ(rig.Dialogs.Messages, std::vector<QString>{"Information|Please choose a file."});
  EXPECT_FALSE(rig.Window->Converting());
}

int main(int argc, char** argv) {
  // The application object must exist before any window is made, and lives until every test has
  // run.
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  transcode_test::BindLibraries();
  return RUN_ALL_TESTS();
}
