// The main window: the job list, the output settings and the conversion run.
#pragma once

#include <QStringList>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "AppEnvironment.h"
#include "ConfIni.h"
#include "DesktopIntegration.h"
#include "JobRules.h"
#include "OrvAVConverter.h"
#include "SingleInstance.h"

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTableWidget;
class QTimer;

namespace app {

class TAppDialogs;
class TSourceLoader;

inline constexpr const char* kCaptionBase = "Quorvendale";
inline constexpr const char* kSourceFilter =
    "All Supported Files (*.3gp *.3gP *.3Gp *.3GP)";  // every letter case of the extension

// Row texts the run writes.
inline constexpr const char* kStatusReady = "Ready";
inline constexpr const char* kStatusDone = "Done";
inline constexpr const char* kStatusCanceled = "Canceled";
inline constexpr const char* kStatusFailedPrefix = "Failed: ";

// A file name (bytes on this system) as the window shows it.
QString DisplayName(const std::string& name);

class TfrmMain : public QWidget {
  Q_OBJECT
 public:
  TfrmMain(TAppEnvironment environment, TAppDialogs& dialogs, QWidget* parent = nullptr);
  ~TfrmMain() override;

  // The system asks the program to end (SIGTERM, SIGHUP, Ctrl-C in its terminal): a run stops with
  // its file finished, the settings are saved, and the window closes without the exit window.
  void EndOnRequest();

  // Adds files as "Add..." does, without the dialog: the program's arguments and dropped files.
  // A folder adds every media file under it. The rows come as their files are opened, off this
  // thread; "Convert!" pressed meanwhile starts the run once all are in.
  void AddFiles(const QStringList& files);
  // A start of the program, this one's or a later one's: its files added, its format chosen and
  // the run started. During a run (or while the window asks something) it waits until the window
  // is free again.
  void ReceiveStartRequest(const TStartRequest& request);
  // Where runs are shown outside the window (taskbar entry, notifications); nowhere by default.
  void SetDesktopIntegration(std::unique_ptr<TDesktopIntegration> desktop) { Desktop = std::move(desktop); }

  // Handlers.
  void btnOpenClick();
  // "Add Folder..." in the list's context menu.
  void btnAddFolderClick();
  void btnConvertClick();
  void btnFolderChangeClick();
  void btnBrowseClick();
  void chkSameFolderClick();
  // The list's rows, before and after a run: "Remove", "Clear Finished", and a Done row's "Play"
  // and "Show in Folder".
  void RemoveSelectedRows();
  void ClearFinishedRows();
  void PlayCurrentRow();
  void ShowCurrentRowInFolder();
  static bool FormCanResize(int newWidth, int newHeight);

  // For tests and the screenshot: the window's state as a user sees it.
  bool Converting() const { return ConvertingState; }
  bool Loading() const { return LoadingState; }
  int RowCount() const;
  QString RowText(int row, int column) const;
  // The output a row's file went to in the last run (empty when it has none).
  std::string RowOutput(int row) const;
  // The converter, whose tasks a test may reach into.
  component::TOrvAVConverter& Converter() { return OrvAVC; }
  QString ConfFileName() const { return QString::fromStdString(ConfFile); }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // One row of the job list and the task that converts it (none when its file was refused).
  struct TRow {
    std::string FileName;
    component::TFFmpeg* Task = nullptr;
    // The output name taken for this run's conversion: no other window or process writes it.
    component::jobrules::TOutputClaim Output;
    // Where it was added from: a folder's files keep their place in its tree under the output folder.
    component::jobrules::TSourceItem Item;
    // The first progress of this run's conversion: the time left is measured from it.
    std::chrono::steady_clock::time_point MeasureFrom{};
    int32_t MeasureFromMs = -1;
  };
  // What an event handler hands to the window, tagged with the run it belongs to.
  struct TTaskReport {
    int Run = 0;
    int32_t Index = -1;
    bool Finished = false, Exception = false;
    bool Kept = false;  // failed its check: the file stays for the user to look at
    std::string Message;
    std::chrono::steady_clock::time_point At;  // when the task ended
  };

  void BuildControls();
  void FormCreate();
  void FormShow();
  void FormClose();
  bool BindForAdding();
  void ClearListAndTasks();
  void AddSourceFiles(const QStringList& files);
  // Rows for the sources the loader has opened; the end of the loading.
  void TakeLoaded();
  // Opens every row's file again for a run, off this thread; TakeReopened starts the run.
  bool DoLoadFromList();
  void TakeReopened();
  void AppendRow(const std::string& fileName);
  void SetRowStatus(int row, const QString& text);
  void SetRowProgress(int row, int percent, const QVariant& leftMs);
  // The accessible texts of a row's cells: its file and its status.
  void DescribeRow(int row);
  void ShowDoneDetails(int row, std::chrono::steady_clock::duration took);
  void SetCaption(const QString& suffix);
  void SetConverting(bool converting);
  bool PrepareTargets();
  void StartRun();
  void FinishIdle(bool cancelled);
  // How many rows read "Done" and "Failed: ", of all the list's.
  TRunOutcome RowOutcome() const;
  QString FinishedCaption() const;
  // The row actions, the keyboard's shortcuts and the controls' accessible texts.
  void BuildRowActions();
  void NameControls();
  void UpdateRowActions();
  void PopupFilesMenu(const QPoint& at);
  bool RowIsDone(int row) const;
  bool AnyRowDone() const;
  void RemoveRows(std::vector<int> rows);

  // Component events: they run on worker threads under the component lock, so they only post.
  void OrvAVCProgress(int32_t index, int32_t currentMs, int32_t totalMs);
  void OrvAVCTerminate(const TTaskReport& report);
  void ShowProgress(int run, int32_t index, int32_t currentMs, int32_t totalMs,
                    std::chrono::steady_clock::time_point at);
  void ShowTermination(const TTaskReport& report);
  int RowOfTask(int32_t index) const;
  void TakePendingRequests();
  void ApplyStartRequest(const TStartRequest& request);
  void ReportRunStart();
  void ReportRunProgress(int32_t index, int32_t currentMs, int32_t totalMs);
  void ReportRunEnd(bool cancelled);

  TAppEnvironment Env;
  TAppDialogs& Dialogs;
  component::TOrvAVConverter OrvAVC;
  std::string ProgramFolder;
  std::string ConfFile;
  std::unique_ptr<TIniFile> Settings;  // read at start, written at close
  bool Shown = false;
  bool Closed = false;
  bool EndRequested = false;
  bool RunCancelled = false;
  std::string LastConvertedFormat;
  bool ConvertingState = false;
  std::vector<TRow> Rows;
  // Row of each task index in the current run, fixed while it runs.
  std::vector<int> RunRows;
  std::atomic<int> CurrentRun{0};
  // When the file converting now started: the run converts one file at a time.
  std::chrono::steady_clock::time_point StepStart;
  std::unique_ptr<TDesktopIntegration> Desktop;
  std::deque<TStartRequest> PendingRequests;
  QTimer* PendingTimer = nullptr;  // retries the waiting requests
  // Declared after the converter, whose tasks it opens: it stops first.
  std::unique_ptr<TSourceLoader> Loader;
  bool LoadingState = false;
  bool ConvertWhenLoaded = false;
  int LoadedCount = 0;  // rows added since the loading began, for the caption
  // The rows' files being opened again for a run, and how many of them are back.
  bool ReopeningState = false;
  int ReopenedRows = 0;

  // Controls.
  QLabel* Image1 = nullptr;
  QPushButton* btnOpen = nullptr;
  QPushButton* btnConvert = nullptr;
  QComboBox* selFormat = nullptr;
  QTableWidget* lvFiles = nullptr;
  QLineEdit* txtOutput = nullptr;
  QPushButton* btnFolderChange = nullptr;
  QPushButton* btnBrowse = nullptr;
  QCheckBox* chkSameFolder = nullptr;
  QLabel* lblWebsite = nullptr;
  QLabel* lblMoreSoftware = nullptr;
  QMenu* mnuFiles = nullptr;
  QAction* actVerify = nullptr;  // "Verify Each File", in the list's context menu
  QAction* actAddFiles = nullptr;
  QAction* actRemove = nullptr;
  QAction* actClearFinished = nullptr;
  QAction* actPlay = nullptr;
  QAction* actShowInFolder = nullptr;
  QAction* actAddFolder = nullptr;  // "Add Folder...", there too
};

}  // namespace app
