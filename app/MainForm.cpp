// Start-up, the controls, the settings file and closing.
#include "MainForm.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QUrl>
#include <cstdio>

#include "AppDialogs.h"
#include "Artwork.h"
#include "ConfIni.h"
#include "JobRules.h"
#include "ProgressDelegate.h"
#include "PromoWindows.h"
#include "SourceLoader.h"

namespace app {

namespace {

// The fixed client size must stay above the minimum that FormCanResize enforces; the static_assert
// in BuildControls checks this at compile time.
constexpr int kClientWidth = 771, kClientHeight = 571;
constexpr int kMinWidth = 630, kMinHeight = 432;

// The parent takes ownership of the button through Qt's parent-child tree. A null hint, as Change
// and Browse pass, leaves the button without a tooltip.
QPushButton* MakeButton(QWidget* parent, const char* name, const char* text, const char* hint,
                        const QRect& place) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(name);
  if (hint) button->setToolTip(hint);
  button->setGeometry(place);
  return button;
}

// The "#" target is never followed. Clicking or pressing the link emits linkActivated, and the
// handlers connected at the end of BuildControls decide what it does.
QLabel* MakeLink(QWidget* parent, const char* name, const char* text, const QRect& place) {
  auto* label = new QLabel(QString("<a href=\"#\">%1</a>").arg(text), parent);
  label->setObjectName(name);
  label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  label->setGeometry(place);
  return label;
}

}  // namespace

// BuildControls must run before FormCreate, because FormCreate reads and sets selFormat,
// txtOutput, chkSameFolder and actVerify.
TfrmMain::TfrmMain(TAppEnvironment environment, TAppDialogs& dialogs, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      Env(std::move(environment)),
      Dialogs(dialogs) {
  BuildControls();
  FormCreate();
}

TfrmMain::~TfrmMain() {
  Loader.reset();  // its opened tasks go before the converter
  // Running work is stopped (its file finished and playable) and raises no further events. Tasks
  // that never ran are simply freed: cancelling them would send each one's end from a thread of
  // its own into a window that is going away.
  if (ConvertingState) OrvAVC.CancelTasks();
  OrvAVC.DropAllTasks();
}

// Both limits are strict, so a width of exactly 630 is refused. For example, 631 by 433 is
// allowed.
bool TfrmMain::FormCanResize(int newWidth, int newHeight) {
  return newWidth > kMinWidth && newHeight > kMinHeight;
}

void TfrmMain::BuildControls() {
  setObjectName("frmMain");
  // If Verdana is not installed, the SansSerif hint lets Qt fall back to another sans serif
  // family.
  QFont font("Verdana");
  font.setStyleHint(QFont::SansSerif);
  setFont(font);
  setWindowIcon(ProgramIcon());
  static_assert(kClientWidth > kMinWidth && kClientHeight > kMinHeight);
  setFixedSize(kClientWidth, kClientHeight);

  // The banner has no signal of its own, so eventFilter turns a mouse release on it into opening
  // the website.
  Image1 = new QLabel(this);
  Image1->setObjectName("Image1");
  Image1->setGeometry(0, 0, kClientWidth, 96);
  Image1->setPixmap(BannerPicture(kClientWidth, 96));
  Image1->setCursor(Qt::PointingHandCursor);
  Image1->installEventFilter(this);

  btnOpen = MakeButton(this, "btnOpen", "Add...", "Open one or more videos to the list", {12, 108, 110, 30});
  btnConvert = MakeButton(this, "btnConvert", "Convert!", "Convert all the videos from the list",
                          {130, 108, 110, 30});
  auto* formatLabel = new QLabel("Output Format:", this);
  formatLabel->setGeometry(440, 108, 120, 30);
  formatLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  selFormat = new QComboBox(this);
  selFormat->setObjectName("selFormat");
  selFormat->setGeometry(566, 108, 193, 30);
  // The entries follow the order of OutputFormats, and FormCreate selects index 0 unless the
  // settings name another label.
  for (const auto& format : component::jobrules::OutputFormats()) selFormat->addItem(format.Label);
  formatLabel->setBuddy(selFormat);

  // Column 0 holds the file name, column 1 the status and column 2 the folder. TProgressDelegate
  // paints column 1 as a bar whenever a cell carries kProgressRole data.
  lvFiles = new QTableWidget(0, 3, this);
  lvFiles->setObjectName("lvFiles");
  lvFiles->setGeometry(12, 148, kClientWidth - 24, 330);
  lvFiles->setHorizontalHeaderLabels({"Source", "Status", "Path"});
  lvFiles->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvFiles->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvFiles->setShowGrid(true);
  lvFiles->setWordWrap(false);
  lvFiles->verticalHeader()->setVisible(false);
  lvFiles->verticalHeader()->setDefaultSectionSize(24);
  lvFiles->horizontalHeader()->setHighlightSections(false);
  lvFiles->setColumnWidth(0, 333);
  lvFiles->setColumnWidth(1, 199);
  lvFiles->horizontalHeader()->setStretchLastSection(true);
  lvFiles->setItemDelegateForColumn(1, new TProgressDelegate(lvFiles));
  lvFiles->setContextMenuPolicy(Qt::CustomContextMenu);
  // Drops land on the viewport, not on the table itself. Its event filter accepts them and passes
  // the local files to AddFiles.
  lvFiles->setAcceptDrops(true);
  lvFiles->viewport()->setAcceptDrops(true);
  lvFiles->viewport()->installEventFilter(this);
  mnuFiles = new QMenu(this);
  actAddFiles = mnuFiles->addAction("Add File(s)");
  connect(actAddFiles, &QAction::triggered, this, [this] { btnOpenClick(); });
  actAddFolder = mnuFiles->addAction("Add Folder...");
  actAddFolder->setObjectName("actAddFolder");
  connect(actAddFolder, &QAction::triggered, this, [this] { btnAddFolderClick(); });
  // Each file is decoded once it is written; a task started after a change follows it.
  actVerify = mnuFiles->addAction("Verify Each File");
  actVerify->setObjectName("actVerify");
  actVerify->setCheckable(true);
  // toggled only fires when the checked state changes. A stored value of 0 on this unchecked
  // action emits nothing, so FormCreate also calls SetVerifyOutputs directly.
  connect(actVerify, &QAction::toggled, this, [this](bool on) { OrvAVC.SetVerifyOutputs(on); });
  connect(lvFiles, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) { PopupFilesMenu(at); });

  auto* outputLabel = new QLabel("Output Folder:", this);
  outputLabel->setGeometry(12, 490, 110, 28);
  txtOutput = new QLineEdit(this);
  txtOutput->setObjectName("txtOutput");
  // The folder changes only through the Change dialog, a double click while Change is enabled, or
  // the stored setting.
  txtOutput->setReadOnly(true);
  txtOutput->setGeometry(126, 490, 447, 28);
  txtOutput->installEventFilter(this);
  outputLabel->setBuddy(txtOutput);
  btnFolderChange = MakeButton(this, "btnFolderChange", "Change", nullptr, {581, 490, 86, 28});
  btnBrowse = MakeButton(this, "btnBrowse", "Browse", nullptr, {673, 490, 86, 28});
  chkSameFolder = new QCheckBox("Use the same directory to the source file", this);
  chkSameFolder->setObjectName("chkSameFolder");
  chkSameFolder->setGeometry(126, 522, 400, 22);
  // The box cannot be toggled by the user, but its checked state is still read from and written to
  // the settings, and chkSameFolderClick uses it to enable or disable the output controls.
  chkSameFolder->setVisible(false);
  chkSameFolder->setEnabled(false);

  lblWebsite = MakeLink(this, "lblWebsite", "Website", {12, 540, 80, 22});
  lblMoreSoftware = MakeLink(this, "lblMoreSoftware", "More Software", {100, 540, 140, 22});

  connect(btnOpen, &QPushButton::clicked, this, [this] { btnOpenClick(); });
  connect(btnConvert, &QPushButton::clicked, this, [this] { btnConvertClick(); });
  connect(btnFolderChange, &QPushButton::clicked, this, [this] { btnFolderChangeClick(); });
  connect(btnBrowse, &QPushButton::clicked, this, [this] { btnBrowseClick(); });
  connect(chkSameFolder, &QCheckBox::clicked, this, [this] { chkSameFolderClick(); });
  connect(lblWebsite, &QLabel::linkActivated, this, [this] { Dialogs.OpenUrl(QUrl(kWebSite)); });
  connect(lblMoreSoftware, &QLabel::linkActivated, this, [this] { Dialogs.ShowLinksWindow(this); });
  // Both calls come last because they act on controls created above.
  BuildRowActions();
  NameControls();
}

void TfrmMain::FormCreate() {
  ProgramFolder = Env.ProgramFolder;
  selFormat->setCurrentIndex(0);
  SetCaption(QString());
  OrvAVC.SetLogLevel(component::llQuiet);
  OrvAVC.SetProgressInterval(100);
  // This runs on a worker thread. It passes on only the task index and the current and total
  // milliseconds.
  OrvAVC.OnProgress = [this](component::TCustomOrvAVConverter*, int32_t index, int32_t, int32_t,
                             int32_t currentMs, float, float, int64_t, int32_t totalMs) {
    OrvAVCProgress(index, currentMs, totalMs);
  };
  OrvAVC.OnTerminate = [this](component::TCustomOrvAVConverter*, int32_t index, bool finished,
                              bool exception, const std::string& message) {
    // A negative index has no task to ask, so such a report is never marked as kept.
    const bool kept = index >= 0 && OrvAVC.TaskEngine(index)->VerifyFailed;
    // The current run number is read when the task ends. ClearListAndTasks increments it, so a
    // report queued from a dropped run can be told apart from the new list.
    OrvAVCTerminate({CurrentRun.load(), index, finished, exception, kept, message, std::chrono::steady_clock::now()});
  };

  // The loader's callback may fire off the window's thread. A queued call makes TakeLoaded run
  // later on the window's own thread.
  Loader = std::make_unique<TSourceLoader>(OrvAVC, [this] {
    QMetaObject::invokeMethod(this, [this] { TakeLoaded(); }, Qt::QueuedConnection);
  });

  ConfFile = Env.ConfFileName();
  Settings = std::make_unique<TIniFile>(ConfFile);
  Settings->Load();  // an unreadable file gives the defaults, as a missing one does
  txtOutput->setText(
      QString::fromStdString(Settings->ReadString("Main", "strOutput", Env.DefaultOutputFolder())));
  // The default is 0, and any nonzero stored value counts as checked.
  chkSameFolder->setChecked(Settings->ReadInteger("Main", "booSameFolder", 0) != 0);
  // Verification is on unless the settings store 0.
  actVerify->setChecked(Settings->ReadInteger("Main", "booVerify", 1) != 0);
  OrvAVC.SetVerifyOutputs(actVerify->isChecked());
  // This applies the loaded checkbox state to the output field and its buttons.
  chkSameFolderClick();
  // A label this version does not offer (or none) leaves the first entry, AVI, chosen.
  const int chosen = selFormat->findText(QString::fromStdString(Settings->ReadString("Main", "strFormat", "")),
                                         Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (chosen >= 0) selFormat->setCurrentIndex(chosen);
}

// showEvent calls this only on the first show. For example, on a 1920 by 1040 available area at
// the origin, the center is (960, 520), and subtracting (385, 285) places the window at (575,
// 235).
void TfrmMain::FormShow() {
  SetCaption(QString());
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect desk = screen->availableGeometry();
    move(desk.center() - QPoint(width() / 2, height() / 2));
  }
}

// The warning text is built before hide(). With EndRequested set, it goes to stderr and the exit
// window is skipped; otherwise a failed save shows a message, then the exit window.
void TfrmMain::FormClose() {
  // Other keys read at start are written back as they were.
  Settings->WriteString("Main", "strOutput", txtOutput->text().toStdString());
  Settings->WriteInteger("Main", "booSameFolder", chkSameFolder->isChecked() ? 1 : 0);
  Settings->WriteString("Main", "strFormat", selFormat->currentText().toStdString());
  Settings->WriteInteger("Main", "booVerify", actVerify->isChecked() ? 1 : 0);
  const bool saved = Settings->Save();
  const std::string warning = "The settings were not saved. " + Settings->Error();
  hide();
  if (EndRequested) {
    // Nobody may be there to answer a window.
    if (!saved) std::fprintf(stderr, "quorvendale: %s\n", warning.c_str());
    return;
  }
  if (!saved) Dialogs.ShowMessage(this, QString::fromStdString(warning));
  Dialogs.ShowExitWindow(this);
}

// The flag is set before close() so that closeEvent, and then FormClose, take the path that needs
// no window.
void TfrmMain::EndOnRequest() {
  EndRequested = true;
  close();
}

void TfrmMain::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!Shown) FormShow();
  Shown = true;
}

// Every close is accepted. The Closed flag makes a second close event skip stopping, cancelling
// and saving.
void TfrmMain::closeEvent(QCloseEvent* event) {
  event->accept();
  if (Closed) return;
  Closed = true;
  // What is still being opened is left; the rows in the list stay as they are.
  Loader->Stop();
  // With LoadingState false, a late TakeLoaded returns before its end-of-loading steps. With
  // ConvertWhenLoaded false, it cannot start a run.
  LoadingState = ConvertWhenLoaded = ReopeningState = false;
  if (ConvertingState) {
    // The file being written is finished early and stays playable.
    RunCancelled = true;
    OrvAVC.CancelTasks();
  }
  FormClose();
}

// A double click in the output field is consumed even when Change is disabled. Drags are accepted
// only while Add... is enabled and the drag carries URLs.
bool TfrmMain::eventFilter(QObject* watched, QEvent* event) {
  if (watched == Image1 && event->type() == QEvent::MouseButtonRelease) {
    Dialogs.OpenUrl(QUrl(kWebSite));
    return true;
  }
  if (watched == txtOutput && event->type() == QEvent::MouseButtonDblClick) {
    if (btnFolderChange->isEnabled()) btnFolderChangeClick();
    return true;
  }
  if (watched == lvFiles->viewport()) {
    if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove) {
      auto* drag = static_cast<QDropEvent*>(event);
      // Drops are refused whenever Add... is disabled.
      if (btnOpen->isEnabled() && drag->mimeData()->hasUrls()) {
        drag->acceptProposedAction();
        return true;
      }
    } else if (event->type() == QEvent::Drop) {
      auto* drop = static_cast<QDropEvent*>(event);
      QStringList files;
      // Non-local URLs are skipped, but the drop is still accepted. AddFiles then ignores an empty
      // list, and ignores any files during a conversion.
      for (const QUrl& url : drop->mimeData()->urls())
        if (url.isLocalFile()) files << url.toLocalFile();
      drop->acceptProposedAction();
      AddFiles(files);
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// A cancelled dialog returns an empty string, which leaves the folder unchanged.
void TfrmMain::btnFolderChangeClick() {
  QString folder = Dialogs.ChooseFolder(this, "Select an Output Folder:");
  if (!folder.isEmpty()) txtOutput->setText(folder);
}

void TfrmMain::btnBrowseClick() { Dialogs.OpenUrl(QUrl::fromLocalFile(txtOutput->text())); }

// Checking the box disables the output field, Change and Browse; unchecking enables all three.
void TfrmMain::chkSameFolderClick() {
  txtOutput->setEnabled(!chkSameFolder->isChecked());
  btnFolderChange->setEnabled(txtOutput->isEnabled());
  btnBrowse->setEnabled(!chkSameFolder->isChecked());
}

// For example, " [Ready]" gives the title "Quorvendale [Ready]".
void TfrmMain::SetCaption(const QString& suffix) { setWindowTitle(QString(kCaptionBase) + suffix); }

int TfrmMain::RowCount() const { return lvFiles->rowCount(); }

// SetRowProgress clears a status cell's text, so progress is rebuilt from the roles. For example,
// 42 with 65000 ms left gives "42 %  1:05 left".
QString TfrmMain::RowText(int row, int column) const {
  const QTableWidgetItem* item = lvFiles->item(row, column);
  if (!item) return {};
  if (column == 1) {
    QVariant progress = item->data(kProgressRole);
    if (progress.isValid()) return ProgressText(progress.toInt(), item->data(kTimeLeftRole));
  }
  return item->text();
}

// A row outside the list, including -1, gives an empty name.
std::string TfrmMain::RowOutput(int row) const {
  return row >= 0 && row < static_cast<int>(Rows.size()) ? Rows[row].Output.FileName : std::string();
}

}  // namespace app
