// The window's time left, its rows to manage, its keyboard and what a screen reader is told.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QTableWidget>
#include <QTest>

#include "AppRig.h"
#include "AviCheck.h"
#include "ProgressDelegate.h"
#include "TestFiles.h"
#include "fixture_names.h"

using namespace apptest;
namespace fx = qv::fixtures;

namespace {

QString OutFolder(const TRig& rig) { return QString::fromStdString((rig.Root / "out").string()); }

QTableWidget* List(const TRig& rig) { return rig.Control<QTableWidget>("lvFiles"); }

void SelectRows(const TRig& rig, std::initializer_list<int> rows) {
  QTableWidget* list = List(rig);
  list->clearSelection();
  for (const int row : rows) {
    list->setCurrentCell(row, 0, QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
}

// The time left a running row holds, in milliseconds; -1 while it has none.
int64_t LeftMs(const TRig& rig, int row) {
  const QVariant left = List(rig)->item(row, 1)->data(app::kTimeLeftRole);
  return left.isValid() ? left.toLongLong() : -1;
}

QAccessibleInterface* Cell(const TRig& rig, int row, int column) {
  return QAccessible::queryAccessibleInterface(List(rig))->tableInterface()->cellAt(row, column);
}

// The row's output holds the row's own source: named after it, and decoded end to end as its shape.
void ExpectRowConvertedFrom(const TRig& rig, int row, std::string_view fixture, const avi_check::TShape& shape) {
  const std::string output = rig.Window->RowOutput(row);
  EXPECT_EQ(rig.Status(row), "Done") << row;
  EXPECT_EQ(fs::path(output).filename().string(), fs::path(fixture).stem().string() + " (AVI Video).avi") << row;
  EXPECT_TRUE(avi_check::CompleteAvi(output, shape)) << row;
}

std::string FocusName() {
  const QWidget* focus = QApplication::focusWidget();
  return focus ? focus->objectName().toStdString() : "(none)";
}

}  // namespace

TEST(TimeLeft, TextsFromTheMeasuredSpeed) {
  EXPECT_EQ(app::ClockText(0), "0:00");
  EXPECT_EQ(app::ClockText(42), "0:42");
  EXPECT_EQ(app::ClockText(3599), "59:59");
  EXPECT_EQ(app::ClockText(3600), "1:00:00");
  EXPECT_EQ(app::ClockText(37 * 3600 + 5 * 60 + 9), "37:05:09");

  // Half the media in two seconds leaves two more; under a second of measurement, or no
  // progress yet, says nothing.
  EXPECT_EQ(app::TimeLeftMs(30000, 2000, 30000), 2000);
  EXPECT_EQ(app::TimeLeftMs(30000, 999, 30000), std::nullopt);
  EXPECT_EQ(app::TimeLeftMs(0, 5000, 30000), std::nullopt);
  EXPECT_EQ(app::TimeLeftMs(30000, 2000, -5), 0);

  EXPECT_EQ(app::ProgressText(34, QVariant::fromValue<qlonglong>(41200)), "34 %  0:42 left");
  EXPECT_EQ(app::ProgressText(34, QVariant()), "34 %");
  EXPECT_EQ(app::ProgressText(99, QVariant::fromValue<qlonglong>(1)), "99 %  0:01 left");
  EXPECT_EQ(app::ProgressText(app::kIndeterminate, QVariant::fromValue<qlonglong>(5000)), "Converting...");
}

TEST(TimeLeft, AppearsAndShrinksDuringALongFileAndADoneRowTellsSizeAndTime) {
  TRig rig("time_left");
  app::TfrmMain& window = rig.Open();
  rig.Control<QLineEdit>("txtOutput")->setText(OutFolder(rig));
  // MP4, whose encoder is several times slower than AVI's: the long clip must still be converting
  // well after the first second of measurement, even on a fast machine.
  rig.Control<QComboBox>("selFormat")->setCurrentText("MP4 Video (*.mp4)");
  rig.Add({FixtureQ(fx::kH263Amr), QString::fromStdString(testmedia::LongClip())});
  ASSERT_EQ(window.RowCount(), 2);
  rig.Click("btnConvert");

  // The percentage never goes back while the time left comes and shrinks.
  int percent = -1;
  int64_t firstLeft = -1, lastLeft = -1;
  QString shown;
  ASSERT_TRUE(rig.WaitFor([&] {
    EXPECT_GE(rig.Percent(1), percent);
    percent = std::max(percent, rig.Percent(1));
    const int64_t left = LeftMs(rig, 1);
    if (left < 0) return false;
    if (firstLeft < 0) {
      firstLeft = left;
      shown = rig.Status(1);
    }
    lastLeft = left;
    return lastLeft < firstLeft;
  }));
  EXPECT_TRUE(window.Converting());
  EXPECT_TRUE(shown.contains(QRegularExpression("^\\d+ %  \\d+:\\d\\d left$"))) << shown.toStdString();
  // A screen reader reads the same as the cell shows.
  const QString status = rig.Status(1);
  EXPECT_EQ(Cell(rig, 1, 1)->text(QAccessible::Name), status);
  EXPECT_TRUE(Cell(rig, 1, 1)->text(QAccessible::Description).endsWith(status));

  // The first file is done: its tooltip gives its output's size and how long it took.
  ASSERT_EQ(rig.Status(0), "Done");
  const QString tip = List(rig)->item(0, 1)->toolTip();
  EXPECT_TRUE(tip.startsWith(QString::fromStdString(window.RowOutput(0)) + "\n")) << tip.toStdString();
  const QRegularExpressionMatch details =
      QRegularExpression("\n([0-9.]+) kB, converted in (under a second|\\d+:\\d\\d)$").match(tip);
  ASSERT_TRUE(details.hasMatch()) << tip.toStdString();
  EXPECT_NEAR(details.captured(1).toDouble() * 1000, fs::file_size(window.RowOutput(0)), 50);

  rig.Click("btnConvert");  // "Stop"
  ASSERT_TRUE(rig.WaitIdle());
  EXPECT_EQ(rig.Status(1), "Canceled");
  EXPECT_FALSE(List(rig)->item(1, 1)->data(app::kTimeLeftRole).isValid());
}

TEST(Rows, RemoveAndClearFinishedKeepEachRowWithItsOwnFile) {
  TRig rig("remove");
  app::TfrmMain& window = rig.Open();
  rig.Control<QLineEdit>("txtOutput")->setText(OutFolder(rig));
  auto* remove = window.findChild<QAction*>("actRemove");
  auto* clearFinished = window.findChild<QAction*>("actClearFinished");

  // Before a run: the second of four rows goes; the others convert their own files.
  rig.Add({FixtureQ(fx::kH263Amr), FixtureQ(fx::kH264Aac), FixtureQ(fx::kMpeg4Aac), FixtureQ(fx::kVideoOnly)});
  ASSERT_EQ(window.RowCount(), 4);
  EXPECT_FALSE(clearFinished->isEnabled());
  SelectRows(rig, {1});
  ASSERT_TRUE(remove->isEnabled());
  remove->trigger();
  ASSERT_EQ(window.RowCount(), 3);
  EXPECT_EQ(window.RowText(1, 0), "mpeg4_aac.3gp");
  rig.ConvertAndWait();
  ExpectRowConvertedFrom(rig, 0, fx::kH263Amr, avi_check::kH263Amr);
  ExpectRowConvertedFrom(rig, 1, fx::kMpeg4Aac, avi_check::kMpeg4Aac);
  ExpectRowConvertedFrom(rig, 2, fx::kVideoOnly, avi_check::kVideoOnly);
  EXPECT_FALSE(fs::exists(rig.Root / "out" / "h264_aac (AVI Video).avi"));

  // A Done row plays and shows its folder; the actions are the file's own.
  SelectRows(rig, {1});
  window.findChild<QAction*>("actPlay")->trigger();
  window.findChild<QAction*>("actShowInFolder")->trigger();
  ASSERT_EQ(rig.Dialogs.Opened.size(), 2u);
  EXPECT_EQ(rig.Dialogs.Opened[0], QUrl::fromLocalFile(QString::fromStdString(window.RowOutput(1))));
  EXPECT_EQ(rig.Dialogs.Opened[1], QUrl::fromLocalFile(OutFolder(rig)));

  // A stopped run: the Done row and the stopped one go, the rest convert their own files next.
  rig.Add({FixtureQ(fx::kH263Aac), QString::fromStdString(testmedia::LongClip()), FixtureQ(fx::kH264Aac),
           FixtureQ(fx::kAudioOnly)});
  ASSERT_EQ(window.RowCount(), 4);
  rig.Click("btnConvert");
  ASSERT_TRUE(rig.WaitFor([&] { return rig.Percent(1) >= 1; }));
  // Nothing changes the list during a run.
  EXPECT_FALSE(remove->isEnabled());
  EXPECT_FALSE(clearFinished->isEnabled());
  SelectRows(rig, {0});
  window.RemoveSelectedRows();
  window.ClearFinishedRows();
  EXPECT_EQ(window.RowCount(), 4);
  rig.Click("btnConvert");  // "Stop"
  ASSERT_TRUE(rig.WaitIdle());
  ASSERT_EQ(rig.Status(0), "Done");
  ASSERT_TRUE(clearFinished->isEnabled());
  clearFinished->trigger();
  ASSERT_EQ(window.RowCount(), 3);
  SelectRows(rig, {0});
  remove->trigger();
  ASSERT_EQ(window.RowCount(), 2);
  rig.Dialogs.Messages.clear();
  rig.ConvertAndWait();
  EXPECT_TRUE(rig.Dialogs.Messages.empty());  // nothing left had been converted: no question
  ExpectRowConvertedFrom(rig, 0, fx::kH264Aac, avi_check::kH264Aac);
  // The name the first run claimed for it but never wrote went back.
  ExpectRowConvertedFrom(rig, 1, fx::kAudioOnly, avi_check::kAudioOnly);

  // Everything can go.
  SelectRows(rig, {0, 1});
  remove->trigger();
  EXPECT_EQ(window.RowCount(), 0);
  EXPECT_EQ(rig.Caption(), "Quorvendale");
}

TEST(Keyboard, ShortcutsAddConvertAndStop) {
  TRig rig("keyboard");
  app::TfrmMain& window = rig.Open();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  rig.Control<QLineEdit>("txtOutput")->setText(OutFolder(rig));
  QTableWidget* list = List(rig);

  // Ctrl+O adds files, Ctrl+Shift+O a folder.
  rig.Dialogs.Files.push_back({QString::fromStdString(testmedia::LongClip())});
  QTest::keyClick(&window, Qt::Key_O, Qt::ControlModifier);
  ASSERT_TRUE(rig.WaitFor([&] { return !window.Loading(); }));
  const fs::path folder = rig.Root / "Phone";
  fs::create_directories(folder);
  fs::copy_file(testmedia::Fixture(fx::kH263Amr), folder / "clip.3gp");
  rig.Dialogs.SourceFolders.push_back(QString::fromStdString(folder.string()));
  QTest::keyClick(&window, Qt::Key_O, Qt::ControlModifier | Qt::ShiftModifier);
  ASSERT_TRUE(rig.WaitFor([&] { return !window.Loading(); }));
  ASSERT_EQ(window.RowCount(), 2);
  EXPECT_EQ(window.RowText(1, 0), "clip.3gp");

  // Delete removes the list's selected row; in the output folder's box it does nothing.
  list->setFocus();
  SelectRows(rig, {1});
  rig.Control<QLineEdit>("txtOutput")->setFocus();
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Delete);
  EXPECT_EQ(window.RowCount(), 2);
  list->setFocus();
  QTest::keyClick(list, Qt::Key_Delete);
  ASSERT_EQ(window.RowCount(), 1);
  EXPECT_EQ(window.RowText(0, 0), QString::fromStdString(fs::path(testmedia::LongClip()).filename().string()));

  // The menu key opens the list's menu.
  auto* menu = window.findChild<QMenu*>("mnuFiles");
  QTest::keyClick(list, Qt::Key_Menu);
  EXPECT_TRUE(menu->isVisible());
  QTest::keyClick(menu, Qt::Key_Escape);
  EXPECT_FALSE(menu->isVisible());
  window.activateWindow();  // the offscreen platform leaves that to the window manager
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

  QTest::keyClick(list, Qt::Key_Return, Qt::ControlModifier);
  ASSERT_TRUE(window.Converting());
  ASSERT_TRUE(rig.WaitFor([&] { return rig.Percent(0) >= 1; }));
  // Neither removing nor adding during a run.
  QTest::keyClick(list, Qt::Key_Delete);
  rig.Dialogs.Files.push_back({FixtureQ(fx::kH263Amr)});
  rig.Dialogs.SourceFolders.push_back(QString::fromStdString(folder.string()));
  QTest::keyClick(&window, Qt::Key_O, Qt::ControlModifier);
  QTest::keyClick(&window, Qt::Key_O, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(rig.Dialogs.Files.size(), 1u);
  EXPECT_EQ(rig.Dialogs.SourceFolders.size(), 1u);
  rig.Dialogs.Files.clear();
  rig.Dialogs.SourceFolders.clear();
  EXPECT_EQ(window.RowCount(), 1);
  QTest::keyClick(&window, Qt::Key_Return, Qt::ControlModifier);
  ASSERT_TRUE(rig.WaitIdle());
  EXPECT_EQ(rig.Caption(), "Quorvendale [Job Canceled]");
  EXPECT_EQ(rig.Status(0), "Canceled");
  const std::string stem = fs::path(testmedia::LongClip()).stem().string();
  transcode_test::TDecoded partial = transcode_test::DecodeFile((rig.Root / "out" / (stem + " (AVI Video).avi")).string());
  EXPECT_TRUE(partial.Opened);
  EXPECT_GT(partial.VideoFrames, 0);
  EXPECT_EQ(partial.DecodeErrors, 0);

  // Tab goes through the controls in reading order, and round to the first again (a link label
  // takes a Tab for its link).
  const std::vector<std::string> order = {"btnOpen", "btnConvert", "selFormat", "lvFiles", "txtOutput",
                                      "btnFolderChange", "btnBrowse", "lblWebsite", "lblMoreSoftware"};
  rig.Control<QWidget>("btnOpen")->setFocus();
  std::vector<std::string> visited = {FocusName()};
  for (int step = 0; step < 20 && visited.size() <= order.size(); ++step) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    if (FocusName() != visited.back()) visited.push_back(FocusName());
  }
  ASSERT_EQ(visited.back(), order.front());
  visited.pop_back();
  EXPECT_EQ(visited, order);
}

TEST(Accessibility, EveryControlAndCellHasANameAndADescription) {
  TRig rig("accessible");
  app::TfrmMain& window = rig.Open();
  rig.Add({FixtureQ(fx::kH263Amr), FixtureQ(fx::kH264Aac)});
  int controls = 0;
  for (QWidget* control : window.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    auto* label = qobject_cast<QLabel*>(control);
    if (label && label->buddy()) continue;  // the name of the control it stands beside
    ++controls;
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
    ASSERT_TRUE(accessible) << control->objectName().toStdString();
    const QString name = accessible->text(QAccessible::Name);
    EXPECT_FALSE(name.isEmpty()) << control->objectName().toStdString();
    EXPECT_FALSE(name.contains('<')) << name.toStdString();  // no markup read aloud
    EXPECT_FALSE(accessible->text(QAccessible::Description).isEmpty()) << control->objectName().toStdString();
  }
  EXPECT_GE(controls, 11);

  EXPECT_EQ(Cell(rig, 1, 0)->text(QAccessible::Name), "h264_aac.3gp");
  EXPECT_EQ(Cell(rig, 1, 1)->text(QAccessible::Name), "Ready");
  for (int column = 0; column < 3; ++column)
    EXPECT_EQ(Cell(rig, 1, column)->text(QAccessible::Description), "h264_aac.3gp: Ready") << column;

  rig.Control<QLineEdit>("txtOutput")->setText(OutFolder(rig));
  rig.ConvertAndWait();
  EXPECT_EQ(Cell(rig, 0, 1)->text(QAccessible::Name), "Done");
  EXPECT_EQ(Cell(rig, 0, 2)->text(QAccessible::Description), "h263_amr.3gp: Done");
}
