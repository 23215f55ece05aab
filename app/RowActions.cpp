// Managing the list's rows, the keyboard's ways through the window, and what a screen reader is
// told about each control.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <QUrl>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <system_error>

#include "AppDialogs.h"
#include "MainForm.h"
#include "ProgressDelegate.h"

namespace app {

namespace jobrules = component::jobrules;

namespace {

// Opens the list's context menu from the keyboard: the menu key, or Shift+F10 where there is none.
class TMenuKeyFilter : public QObject {
 public:
  TMenuKeyFilter(QObject* parent, std::function<void()> open) : QObject(parent), Open(std::move(open)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      const auto* key = static_cast<QKeyEvent*>(event);
      if (key->key() == Qt::Key_Menu || (key->key() == Qt::Key_F10 && key->modifiers() == Qt::ShiftModifier)) {
        Open();
        return true;
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> Open;
};

void Describe(QWidget* control, const QString& name, const QString& description) {
  if (!name.isEmpty()) control->setAccessibleName(name);
  control->setAccessibleDescription(description);
}

}  // namespace

void TfrmMain::BuildRowActions() {
  lvFiles->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // Tab leaves the list for the next control; the arrows move between its rows.
  lvFiles->setTabKeyNavigation(false);
  mnuFiles->setObjectName("mnuFiles");
  const auto add = [this](const char* name, const char* text, void (TfrmMain::*handler)()) {
    auto* action = new QAction(text, mnuFiles);
    action->setObjectName(name);
    mnuFiles->insertAction(actVerify, action);
    connect(action, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
    return action;
  };
  actRemove = add("actRemove", "Remove", &TfrmMain::RemoveSelectedRows);
  actClearFinished = add("actClearFinished", "Clear Finished", &TfrmMain::ClearFinishedRows);
  mnuFiles->insertSeparator(actVerify);
  actPlay = add("actPlay", "Play", &TfrmMain::PlayCurrentRow);
  actShowInFolder = add("actShowInFolder", "Show in Folder", &TfrmMain::ShowCurrentRowInFolder);
  mnuFiles->insertSeparator(actVerify);

  // Delete belongs to the list: in the output folder's box it would take rows away unseen.
  actRemove->setShortcut(QKeySequence::Delete);
  actRemove->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  lvFiles->addAction(actRemove);
  actAddFiles->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
  addAction(actAddFiles);
  actAddFolder->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
  addAction(actAddFolder);
  auto* convert = new QAction("Convert or Stop", this);
  convert->setObjectName("actConvert");
  convert->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)});
  connect(convert, &QAction::triggered, this, [this] {
    if (btnConvert->isEnabled()) btnConvertClick();
  });
  addAction(convert);
  lvFiles->installEventFilter(new TMenuKeyFilter(lvFiles, [this] {
    const int row = lvFiles->currentRow();
    const QRect cell = row >= 0 ? lvFiles->visualRect(lvFiles->model()->index(row, 0)) : QRect();
    PopupFilesMenu(cell.isValid() ? cell.center() : QPoint(0, 0));
  }));
  connect(lvFiles, &QTableWidget::itemSelectionChanged, this, [this] { UpdateRowActions(); });
  UpdateRowActions();

  // The reading order: top row, the list, the output folder, the links.
  const QList<QWidget*> order = {btnOpen,   btnConvert, selFormat,     lvFiles,    txtOutput, btnFolderChange,
                                 btnBrowse, chkSameFolder, lblWebsite, lblMoreSoftware};
  for (qsizetype i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);
}

void TfrmMain::NameControls() {
  Describe(Image1, "Quorvendale", "Opens the program's website");
  Describe(btnOpen, "Add files", btnOpen->toolTip());
  // Its name follows its text: "Convert!" or, during a run, "Stop".
  Describe(btnConvert, QString(), "Converts every file of the list, or stops the run");
  Describe(selFormat, "Output format", "The format every file of the list is converted to");
  Describe(lvFiles, "Files to convert", "Each row holds a file and its status");
  Describe(txtOutput, "Output folder", "The folder the converted files go to");
  Describe(btnFolderChange, "Change output folder", "Chooses the folder the converted files go to");
  Describe(btnBrowse, "Browse output folder", "Opens the output folder in the file manager");
  Describe(chkSameFolder, QString(), "Writes each converted file beside its source");
  Describe(lblWebsite, "Website", "Opens the program's website");
  Describe(lblMoreSoftware, "More Software", "Shows links to more software");
  Describe(mnuFiles, "List actions", "Adds, removes and opens the list's files");
}

bool TfrmMain::RowIsDone(int row) const {
  const QTableWidgetItem* item = lvFiles->item(row, 1);
  return item && item->text() == kStatusDone && !RowOutput(row).empty();
}

bool TfrmMain::AnyRowDone() const {
  for (int row = 0; row < lvFiles->rowCount(); ++row)
    if (RowIsDone(row)) return true;
  return false;
}

void TfrmMain::UpdateRowActions() {
  const bool idle = !ConvertingState;
  actAddFiles->setEnabled(idle);
  actAddFolder->setEnabled(idle);
  actRemove->setEnabled(idle && lvFiles->selectionModel()->hasSelection());
  actClearFinished->setEnabled(idle && AnyRowDone());
  const int current = lvFiles->currentRow();
  const bool playable = idle && current >= 0 && lvFiles->selectionModel()->isRowSelected(current) &&
                        RowIsDone(current) && std::filesystem::exists(RowOutput(current));
  actPlay->setEnabled(playable);
  actShowInFolder->setEnabled(playable);
}

void TfrmMain::PopupFilesMenu(const QPoint& at) {
  UpdateRowActions();
  mnuFiles->popup(lvFiles->viewport()->mapToGlobal(at));
}

void TfrmMain::RemoveSelectedRows() {
  std::vector<int> rows;
  for (const QModelIndex& index : lvFiles->selectionModel()->selectedRows()) rows.push_back(index.row());
  RemoveRows(std::move(rows));
}

void TfrmMain::ClearFinishedRows() {
  std::vector<int> rows;
  for (int row = 0; row < lvFiles->rowCount(); ++row)
    if (RowIsDone(row)) rows.push_back(row);
  RemoveRows(std::move(rows));
}

void TfrmMain::RemoveRows(std::vector<int> rows) {
  if (ConvertingState || rows.empty()) return;
  if (RunCancelled && OrvAVC.TaskTotal() > 0) {
    // A stopped run's tasks may still be winding down; its reports would name rows by their old
    // places. The next run rebuilds every task from the rows anyway.
    OrvAVC.DropAllTasks();
    for (TRow& entry : Rows) entry.Task = nullptr;
    ++CurrentRun;
  }
  std::sort(rows.begin(), rows.end(), std::greater<>());
  for (const int row : rows) {
    TRow& entry = Rows[row];
    // The other rows' tasks move up a place; each row keeps its own through its pointer.
    if (entry.Task) OrvAVC.DropTask(entry.Task->TaskIndex());
    // A name claimed for a file that was never converted goes back.
    if (entry.Output.File) jobrules::ReleaseOutputName(entry.Output, true);
    Rows.erase(Rows.begin() + row);
    lvFiles->removeRow(row);
  }
  // Nothing left was converted: converting again asks nothing.
  if (!AnyRowDone()) LastConvertedFormat.clear();
  if (Rows.empty()) SetCaption(QString());
  UpdateRowActions();
}

void TfrmMain::PlayCurrentRow() {
  const int row = lvFiles->currentRow();
  if (ConvertingState || !RowIsDone(row)) return;
  Dialogs.OpenUrl(QUrl::fromLocalFile(DisplayName(RowOutput(row))));
}

void TfrmMain::ShowCurrentRowInFolder() {
  const int row = lvFiles->currentRow();
  if (ConvertingState || !RowIsDone(row)) return;
  Dialogs.OpenUrl(QUrl::fromLocalFile(DisplayName(std::filesystem::path(RowOutput(row)).parent_path().string())));
}

void TfrmMain::ShowDoneDetails(int row, std::chrono::steady_clock::duration took) {
  QTableWidgetItem* item = lvFiles->item(row, 1);
  if (!item) return;
  std::error_code error;
  const auto size = std::filesystem::file_size(RowOutput(row), error);
  const int64_t seconds = std::chrono::round<std::chrono::seconds>(took).count();
  QString text = DisplayName(RowOutput(row)) + "\n";
  // In thousands, as the desktop's file manager counts.
  if (!error) text += QLocale::c().formattedDataSize(static_cast<qint64>(size), 1, QLocale::DataSizeSIFormat) + ", ";
  text += seconds > 0 ? "converted in " + ClockText(seconds) : QString("converted in under a second");
  item->setToolTip(text);
}

}  // namespace app
