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
  // A few rows a turn: the window answers between them even when a thousand are ready at once.
  constexpr size_t kRowsPerTurn = 25;
  bool idle = false;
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
  int loaded = 0;
  for (int row = 0; row < static_cast<int>(Rows.size()); ++row) {
    TRow& entry = Rows[row];
    entry.Task = nullptr;
    entry.Output = {};
    if (!OrvAVC.Probe().OpenMedia(entry.FileName)) {
      // The file went away or changed since it was added: the row says so instead of keeping
      // a stale "Done".
      SetRowStatus(row, kStatusFailedPrefix + QString::fromStdString(OrvAVC.Probe().LastError()));
      continue;
    }
    SetCaption(QString(" [Loading File %1...]").arg(++loaded));
    SetRowStatus(row, kStatusReady);
    AddRowTask(row);
    OrvAVC.Probe().CloseMedia();
  }
  return true;
}

void TfrmMain::AddRowTask(int row) {
  TRow& entry = Rows[row];
  component::TInputOptions record;
  component::ResetInputOptions(record);
  record.FileName = entry.FileName;
  const int32_t index = OrvAVC.AddSourceTask(entry.FileName, &record);
  if (index >= 0)
    entry.Task = OrvAVC.TaskEngine(index);
  else
    SetRowStatus(row, kStatusFailedPrefix + QString::fromStdString(OrvAVC.LastFailure()));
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
