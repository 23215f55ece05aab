// The window's start, its settings file and closing; the settings file format; progress figures.
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QTableWidget>
#include <fstream>
#include <sstream>

#include "AppRig.h"
#include "ConfIni.h"
#include "JobRules.h"
#include "MediaCheck.h"
#include "ProgressDelegate.h"
#include "PromoWindows.h"
#include "fixture_names.h"

using namespace apptest;
namespace fx = qv::fixtures;

namespace {

// Streams the whole file into one string. A file that cannot be opened gives an empty string, so a
// later comparison fails instead of throwing.
std::string ReadText(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates the parent folders first, so a test can place conf.ini under folders the rig has not
// made. The file is replaced whole.
void WriteText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

}  // namespace

TEST(MainWindow, StartsWithItsControlsAndDefaultsAndWritesConfOnClose) {
  TRig rig("defaults");
  app::TfrmMain& window = rig.Open();
  EXPECT_EQ(rig.Caption(), "Quorvendale");
  EXPECT_EQ(window.size(), QSize(771, 571));
  // The two refused sizes and the one allowed size fix the lower bounds: 630 wide or 432 high is
  // refused, 631 by 433 is allowed.
  EXPECT_FALSE(app::TfrmMain::FormCanResize(630, 500));
  EXPECT_FALSE(app::TfrmMain::FormCanResize(700, 432));
  EXPECT_TRUE(app::TfrmMain::FormCanResize(631, 433));

  EXPECT_EQ(rig.Control<QPushButton>("btnOpen")->text(), "Add...");
  EXPECT_EQ(rig.Control<QPushButton>("btnOpen")->toolTip(), "Open one or more videos to the list");
  EXPECT_EQ(rig.Control<QPushButton>("btnConvert")->text(), "Convert!");
  EXPECT_EQ(rig.Control<QPushButton>("btnConvert")->toolTip(), "Convert all the videos from the list");
  auto* format = rig.Control<QComboBox>("selFormat");
  // ASSERT stops the test here, so the loop below never reads past the combo's items. Labels must
  // match OutputFormats() in order.
  ASSERT_EQ(format->count(), 4);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(format->itemText(i).toStdString(), component::jobrules::OutputFormats()[i].Label);
  EXPECT_EQ(format->currentText(), "AVI Video (*.avi)");
  auto* list = rig.Control<QTableWidget>("lvFiles");
  ASSERT_EQ(list->columnCount(), 3);
  EXPECT_EQ(list->horizontalHeaderItem(0)->text(), "Source");
  EXPECT_EQ(list->horizontalHeaderItem(1)->text(), "Status");
  EXPECT_EQ(list->horizontalHeaderItem(2)->text(), "Path");
  EXPECT_EQ(list->columnWidth(0), 333);
  EXPECT_EQ(list->columnWidth(1), 199);
  auto* same = rig.Control<QCheckBox>("chkSameFolder");
  // On a default start the same-folder box is both hidden and disabled.
  EXPECT_FALSE(same->isVisible());
  EXPECT_FALSE(same->isEnabled());
  // The default output folder is the home folder plus "TarnixVideo". The field is read-only, so it
  // changes only through the folder chooser.
  EXPECT_EQ(rig.Control<QLineEdit>("txtOutput")->text().toStdString(), rig.Env.HomeFolder + "/TarnixVideo");
  EXPECT_TRUE(rig.Control<QLineEdit>("txtOutput")->isReadOnly());

  // Change takes the chosen folder; a cancelled chooser keeps the old one.
  rig.Dialogs.Folder = "/srv/clips";
  rig.Click("btnFolderChange");
  // The rig records a folder dialog as "folder|" followed by its prompt.
  EXPECT_EQ(rig.Dialogs.Messages.back(), "folder|Select an Output Folder:");
  // An empty Folder acts as a cancelled chooser, so the second click must leave "/srv/clips" in
  // place.
  rig.Dialogs.Folder.clear();
  rig.Click("btnFolderChange");
  EXPECT_EQ(rig.Control<QLineEdit>("txtOutput")->text(), "/srv/clips");
  rig.Click("btnBrowse");
  ASSERT_EQ(rig.Dialogs.Opened.size(), 1u);
  // Browse opens the output folder as a local-file URL, recorded once.
  EXPECT_EQ(rig.Dialogs.Opened[0], QUrl::fromLocalFile("/srv/clips"));

  rig.Close();
  EXPECT_EQ(rig.Dialogs.ExitWindows, 1);
  // On close, conf.ini in the program folder holds exactly three keys in this order: strOutput,
  // booSameFolder, strFormat.
  EXPECT_EQ(ReadText(rig.Root / "program" / "conf.ini"),
            "[Main]\nstrOutput=/srv/clips\nbooSameFolder=0\nstrFormat=AVI Video (*.avi)\n");
}

TEST(MainWindow, SameFolderFromConfWritesBesideTheSourceAndKeepsOtherKeys) {
  TRig rig("same_folder");
  const fs::path elsewhere = rig.Root / "elsewhere";
  // The leading comment line and the key order must both survive the save on close.
  WriteText(rig.Root / "program" / "conf.ini",
            "; kept as it is\n[Main]\nstrOutput=" + elsewhere.string() + "\nbooSameFolder=1\nstrFormat=AVI Video (*.avi)\n");
  const fs::path sources = rig.Root / "camera";
  fs::create_directories(sources);
  // The source is copied into a writable scratch folder, because the output is written beside it.
  fs::copy_file(testmedia::Fixture(fx::kH263Aac), sources / "clip.3gp");

  app::TfrmMain& window = rig.Open();
  // booSameFolder=1 checks the box at start and disables every folder control.
  EXPECT_TRUE(rig.Control<QCheckBox>("chkSameFolder")->isChecked());
  EXPECT_FALSE(rig.Control<QLineEdit>("txtOutput")->isEnabled());
  EXPECT_FALSE(rig.Control<QPushButton>("btnFolderChange")->isEnabled());
  EXPECT_FALSE(rig.Control<QPushButton>("btnBrowse")->isEnabled());

  rig.Add({QString::fromStdString((sources / "clip.3gp").string())});
  rig.ConvertAndWait();
  EXPECT_EQ(rig.Status(0), "Done");
  // The output is named after the source stem plus the format label in parentheses, with its
  // extension. The stored strOutput folder is never created.
  EXPECT_TRUE(fs::exists(sources / "clip (AVI Video).avi"));
  EXPECT_FALSE(fs::exists(elsewhere));
  // After the run the folder controls follow the setting again.
  EXPECT_FALSE(rig.Control<QLineEdit>("txtOutput")->isEnabled());
  EXPECT_EQ(window.RowCount(), 1);

  rig.Close();
  EXPECT_EQ(ReadText(rig.Root / "program" / "conf.ini"),
            "; kept as it is\n[Main]\nstrOutput=" + elsewhere.string() +
                "\nbooSameFolder=1\nstrFormat=AVI Video (*.avi)\n");
}

// The chosen format comes back at the next start; a label this version does not offer gives AVI.
// The window's run writes the chosen format, named after it.
TEST(MainWindow, ConfKeepsTheChosenFormatAndTheRunWritesIt) {
  struct TCase {
    std::string Stored;  // empty: no key
    const char* Shown;
  };
  // A missing key falls back to AVI, and so does any unknown label. The lowercase MP4 label also
  // gives AVI, so labels are matched case-sensitively.
  const TCase cases[] = {{"", "AVI Video (*.avi)"},          {"MKV Video (*.mkv)", "MKV Video (*.mkv)"},
                         {"MP3 Audio (*.mp3)", "MP3 Audio (*.mp3)"}, {"FLAC Audio (*.flac)", "AVI Video (*.avi)"},
                         {"mp4 video (*.mp4)", "AVI Video (*.avi)"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Stored);
    // Each case gets a fresh rig, so no setting carries over from the case before.
    TRig rig("format");
    WriteText(rig.Root / "program" / "conf.ini", c.Stored.empty() ? "[Main]\n" : "[Main]\nstrFormat=" + c.Stored + "\n");
    rig.Open();
    EXPECT_EQ(rig.Control<QComboBox>("selFormat")->currentText().toStdString(), c.Shown);
  }

  TRig rig("format_run");
  WriteText(rig.Root / "program" / "conf.ini", "[Main]\nstrFormat=AVI Video (*.avi)\n");
  app::TfrmMain& window = rig.Open();
  const fs::path out = rig.Root / "out";
  rig.Dialogs.Folder = QString::fromStdString(out.string());
  rig.Click("btnFolderChange");
  // Index 1 is the MP4 entry, as the output name and the saved label below confirm.
  rig.Control<QComboBox>("selFormat")->setCurrentIndex(1);
  rig.Add({QString::fromStdString(testmedia::Fixture(fx::kH263Amr))});
  rig.ConvertAndWait();
  EXPECT_EQ(rig.Status(0), "Done");
  EXPECT_EQ(window.RowOutput(0), (out / "h263_amr (MP4 Video).mp4").string());
  // Expected output: H.264 at 176x144 with 45 pictures, and AAC at 8000 Hz in 2 channels. 24000
  // samples is 3 s at 8 kHz.
  EXPECT_TRUE(media_check::Complete(window.RowOutput(0),
                                    {AV_CODEC_ID_H264, 176, 144, 45, AV_CODEC_ID_AAC, 8000, 2, 24000}));
  rig.Close();
  EXPECT_NE(ReadText(rig.Root / "program" / "conf.ini").find("\nstrFormat=MP4 Video (*.mp4)\n"), std::string::npos);
}

TEST(MainWindow, ConfFallsBackToTheUserConfigFolderAndSaysOnceWhenNothingCanBeWritten) {
  {
    // A program folder that cannot be written: the user's configuration folder holds conf.ini.
    TRig rig("conf_fallback");
    // This program folder does not exist, so conf.ini is read from, and written to,
    // config/quorvendale under the rig root.
    rig.Env.ProgramFolder = (rig.Root / "missing-program").string() + "/";
    WriteText(rig.Root / "config" / "quorvendale" / "conf.ini", "[Main]\nstrOutput=/srv/from-config\n");
    rig.Open();
    EXPECT_EQ(rig.Control<QLineEdit>("txtOutput")->text(), "/srv/from-config");
    rig.Close();
    EXPECT_EQ(ReadText(rig.Root / "config" / "quorvendale" / "conf.ini"),
              "[Main]\nstrOutput=/srv/from-config\nbooSameFolder=0\nstrFormat=AVI Video (*.avi)\n");
    // A successful fallback save shows no message.
    EXPECT_TRUE(rig.Dialogs.Messages.empty());
  }
  {
    // Neither place can be written: one message, and the window still closes.
    TRig rig("conf_nowhere");
    rig.Env.ProgramFolder = (rig.Root / "missing-program").string() + "/";
    WriteText(rig.Root / "a-file", "x");
    // The config home lies under a regular file, so no folder can be made there and the save fails
    // too.
    rig.Env.ConfigHome = (rig.Root / "a-file" / "config").string();
    rig.Open();
    rig.Close();
    ASSERT_EQ(rig.Dialogs.Messages.size(), 1u);
    // Only the start of the message is fixed; the streamed text shows the whole message when the
    // check fails.
    EXPECT_TRUE(rig.Dialogs.Messages[0].startsWith("|The settings were not saved.")) << rig.Dialogs.Messages[0].toStdString();
    EXPECT_EQ(rig.Dialogs.ExitWindows, 1);
  }
}

TEST(MainWindow, ExitWindowShowsAPictureAndCloses) {
  app::TfrmExit window;
  window.show();
  // grab() needs the window shown. The picture is saved under the build folder to look at later.
  fs::create_directories(QV_TEST_BUILD_DIR "/screenshots");
  EXPECT_TRUE(window.grab().save(QV_TEST_BUILD_DIR "/screenshots/exit.png"));
  auto* close = window.findChild<QPushButton*>("btnClose");
  ASSERT_NE(close, nullptr);
  close->click();
  EXPECT_EQ(window.result(), QDialog::Accepted);
  EXPECT_FALSE(window.isVisible());
}

TEST(ConfIni, ReadsWritesAndKeepsWhatItDoesNotKnow) {
  const fs::path dir = testmedia::Scratch("app", "ini");
  const fs::path file = dir / "conf.ini";
  // This input checks several rules at once. Section names match without regard to case, so
  // "[main]" counts as Main. The [Other] section's strOutput is ignored. Spaces around the key and
  // the value are trimmed, CRLF endings are accepted, and the unparsed "bad line" is kept.
  WriteText(file, "[Other]\nstrOutput=not this one\n\n[main]\r\n  booSameFolder = 7 \r\nbad line\n");
  app::TIniFile ini(file.string());
  ASSERT_TRUE(ini.Load());
  EXPECT_EQ(ini.ReadString("Main", "strOutput", "fallback"), "fallback");
  EXPECT_EQ(ini.ReadInteger("Main", "booSameFolder", 0), 7);
  ini.WriteString("Main", "strOutput", "/a\nb");  // a line break cannot make a key of its own
  ini.WriteInteger("Main", "booSameFolder", 0);
  ini.WriteString("New", "key", "v");
  ASSERT_TRUE(ini.Save()) << ini.Error();
  // The existing key is rewritten in place without its CR. The new key goes after the section's
  // last key but before the unparsed line. The line break in the value becomes a space. A new
  // section is appended after a blank line.
  EXPECT_EQ(ReadText(file),
            "[Other]\nstrOutput=not this one\n\n[main]\nbooSameFolder=0\nstrOutput=/a b\nbad line\n\n[New]\nkey=v\n");

  // An empty, non-numeric, fractional or too-large value all give the default.
  for (const char* text : {"", "x", "1.5", "99999999999999999999"}) {
    WriteText(file, std::string("[Main]\nbooSameFolder=") + text + "\n");
    ASSERT_TRUE(ini.Load());
    EXPECT_EQ(ini.ReadInteger("Main", "booSameFolder", -3), -3) << text;
  }
}

TEST(ProgressCell, PercentOnlyWhenTheLengthIsKnown) {
  struct TCase {
    int64_t Current, Total;
    std::optional<int> Percent;
  };
  // A total of zero or below gives no percent. Results are clamped to 0..100 and truncated, so
  // 199/200 gives 99. The INT32_MAX case relies on int64_t, so multiplying by 100 cannot overflow.
  const TCase cases[] = {
      {0, 0, std::nullopt},      {500, -1, std::nullopt},    {50, 200, 25},       {199, 200, 99},
      {250, 200, 100},           {-5, 100, 0},               {INT32_MAX, INT32_MAX, 100},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(app::ProgressPercent(c.Current, c.Total), c.Percent) << c.Current << "/" << c.Total;
}
