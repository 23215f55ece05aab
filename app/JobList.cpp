// The job list: adding files, rebuilding the tasks from the rows, and the rows' texts.
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QTableWidget>
#include <filesystem>

#include "AVProbe.h"
#include "AppDialogs.h"
#include "MainForm.h"
#include "ProgressDelegate.h"
#include "SourceLoader.h"

namespace app {

namespace {

// File names are bytes on this system; Qt's strings go through the locale's encoding.
std::string LocalName(const QString& file) { return QFile::encodeName(file).toStdString(); }

// A few rows a turn: the window answers between them even when a thousand are ready at once.
constexpr size_t kRowsPerTurn = 25;

}  // namespace

QString DisplayName(const std::string& name) { return QFile::decodeName(QByteArray::fromStdString(name)); }

bool TfrmMain::BindForAdding() {
  if (OrvAVC.BindLibraries(Env.LibraryFolder(), true)) return true;
  Dialogs.ShowMessage(this, "Error: Lib cannot be loaded.");
  return false;
}

void TfrmMain::btnOpenClick() {
  if (ConvertingState || !BindForAdding()) return;
  const QStringList files = Dialogs.ChooseSourceFiles(this, kSourceFilter);
  if (files.isEmpty()) return;
  AddSourceFiles(files);
}

void TfrmMain::btnAddFolderClick() {
  if (ConvertingState || !BindForAdding()) return;
  const QString folder = Dialogs.ChooseSourceFolder(this);
  if (!folder.isEmpty()) AddSourceFiles({folder});
}

void TfrmMain::AddFiles(const QStringList& files) {
  if (ConvertingState || files.isEmpty() || !BindForAdding()) return;
  AddSourceFiles(files);
}

void TfrmMain::ClearListAndTasks() {
  lvFiles->setRowCount(0);
  Rows.clear();
  OrvAVC.DropAllTasks();
  // Reports still queued from the dropped tasks' run must not touch the new list.
  ++CurrentRun;
  RunCancelled = false;
}

void TfrmMain::AddSourceFiles(const QStringList& files) {
  // After a finished or stopped run the next files start a new list; files added while others
  // are still being opened join them.
  if (!LoadingState && (OrvAVC.TaskTotal() == 0 || RunCancelled)) ClearListAndTasks();
  std::vector<std::string> given;
  for (const QString& file : files) given.push_back(LocalName(QFileInfo(file).absoluteFilePath()));
  LoadingState = true;
  Loader->Add(std::move(given));
}

void TfrmMain::TakeLoaded() {
  bool idle = false;
  if (ReopeningState) return TakeReopened();
  for (TSourceLoader::TLoaded& loaded : Loader->Take(kRowsPerTurn, idle)) {
    SetCaption(QString(" [Loading File %1...]").arg(++LoadedCount));
    AppendRow(loaded.Item.Source);
    TRow& entry = Rows.back();
    entry.Item = std::move(loaded.Item);
    if (loaded.Task)
      entry.Task = OrvAVC.TaskEngine(OrvAVC.AppendTask(std::move(loaded.Task)));
    else
      SetRowStatus(static_cast<int>(Rows.size()) - 1, kStatusFailedPrefix + QString::fromStdString(loaded.Failure));
  }
  if (!idle || !LoadingState) return;
  LoadingState = false;
  LoadedCount = 0;
  if (!Rows.empty()) SetCaption(" [Ready]");
  selFormat->setFocus();
  if (ConvertWhenLoaded) {
    ConvertWhenLoaded = false;
    btnConvertClick();
  }
}

bool TfrmMain::DoLoadFromList() {
  if (!BindForAdding()) return false;
  std::vector<component::jobrules::TSourceItem> items;
  for (TRow& entry : Rows) {
    entry.Task = nullptr;
    entry.Output = {};
    items.push_back(entry.Item);
  }
  // Opened again off this thread, as adding does: a thousand rows would hold the window for seconds.
  // The list and the settings stay as they are meanwhile; the run starts once every row is open.
  LoadingState = ReopeningState = true;
  ReopenedRows = 0;
  SetConverting(true);
  Loader->Reopen(std::move(items));
  return true;
}

void TfrmMain::TakeReopened() {
  bool idle = false;
  for (TSourceLoader::TLoaded& one : Loader->Take(kRowsPerTurn, idle)) {
    const int row = ReopenedRows++;
    if (row >= static_cast<int>(Rows.size())) continue;
    SetCaption(QString(" [Loading File %1...]").arg(ReopenedRows));
    if (one.Task) {
      SetRowStatus(row, kStatusReady);
      Rows[row].Task = OrvAVC.TaskEngine(OrvAVC.AppendTask(std::move(one.Task)));
    } else {
      SetRowStatus(row, kStatusFailedPrefix + QString::fromStdString(one.Failure));
    }
  }
  if (!idle) return;
  LoadingState = ReopeningState = false;
  if (RunCancelled) {
    // Stopped before the first file began: nothing was written.
    OrvAVC.DropAllTasks();
    for (int row = 0; row < static_cast<int>(Rows.size()); ++row) {
      if (Rows[row].Task) SetRowStatus(row, kStatusCanceled);
      Rows[row].Task = nullptr;
    }
    FinishIdle(true);
    return;
  }
  SetConverting(false);
  SetCaption(" [Ready]");
  if (PrepareTargets()) StartRun();
}

void TfrmMain::AppendRow(const std::string& fileName) {
  const std::filesystem::path path(fileName);
  std::string folder = path.parent_path().string();
  if (folder.empty() || folder.back() != '/') folder += '/';
  const int row = lvFiles->rowCount();
  lvFiles->insertRow(row);
  lvFiles->setItem(row, 0, new QTableWidgetItem(DisplayName(path.filename().string())));
  lvFiles->setItem(row, 1, new QTableWidgetItem(kStatusReady));
  lvFiles->setItem(row, 2, new QTableWidgetItem(DisplayName(folder)));
  lvFiles->item(row, 0)->setToolTip(DisplayName(fileName));
  Rows.push_back({fileName, nullptr, {}, {}});
  DescribeRow(row);
}

void TfrmMain::SetRowStatus(int row, const QString& text) {
  QTableWidgetItem* item = lvFiles->item(row, 1);
  if (!item) return;
  item->setData(kProgressRole, QVariant());
  item->setData(kTimeLeftRole, QVariant());
  item->setText(text);
  item->setToolTip(text.startsWith(kStatusFailedPrefix) ? text : QString());
  DescribeRow(row);
}

void TfrmMain::SetRowProgress(int row, int percent, const QVariant& leftMs) {
  QTableWidgetItem* item = lvFiles->item(row, 1);
  if (!item) return;
  // The bar never goes back, nor from a number to the hatched bar.
  const QVariant shown = item->data(kProgressRole);
  if (shown.isValid()) percent = std::max(percent, shown.toInt());
  item->setText(QString());
  item->setData(kProgressRole, percent);
  item->setData(kTimeLeftRole, leftMs);
  DescribeRow(row);
}

void TfrmMain::DescribeRow(int row) {
  const QString status = RowText(row, 1);
  const QString file = RowText(row, 0);
  const QString description = file + ": " + status;
  for (int column = 0; column < lvFiles->columnCount(); ++column)
    if (QTableWidgetItem* item = lvFiles->item(row, column)) {
      item->setData(Qt::AccessibleTextRole, column == 1 ? status : item->text());
      item->setData(Qt::AccessibleDescriptionRole, description);
    }
}

}  // namespace app
