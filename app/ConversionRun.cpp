// The conversion run: naming the outputs, starting and stopping the tasks, and what their
// events show in the window.
#include <QComboBox>
#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include "AVProbe.h"
#include "AppDialogs.h"
#include "JobRules.h"
#include "MainForm.h"
#include "ProgressDelegate.h"

namespace app {

namespace jobrules = component::jobrules;

namespace {

// The folder a row's output goes into: a folder's files mirror its tree under the output folder,
// whose missing folders are made here.
bool TargetFolder(const jobrules::TSourceItem& item, bool sameFolder, const std::string& outputFolder,
                  std::string& target, std::string& failure) {
  target = sameFolder ? outputFolder : jobrules::OutputFolderFor(item, outputFolder);
  return sameFolder || !item.InFolder || jobrules::MakeOutputFolder(target, failure);
}

}  // namespace

void TfrmMain::btnConvertClick() {
  if (ReopeningState) {
    // "Stop" before the run's first file began.
    RunCancelled = true;
    return;
  }
  if (LoadingState) {
    // The run takes the whole list: it starts once the last file is in.
    ConvertWhenLoaded = true;
    return;
  }
  if (ConvertingState) {
    // The window goes idle with the first termination that follows.
    RunCancelled = true;
    OrvAVC.CancelTasks();
    return;
  }
  if (!OrvAVC.Probe().BindProbeLibraries(Env.LibraryFolder(), true)) {
    Dialogs.ShowMessage(this, "Error: Lib cannot be loaded.");
    return;
  }
  if (Rows.empty()) {
    Dialogs.ShowInformation(this, "Information", "Please choose a file.");
    OrvAVC.DropAllTasks();
    RunCancelled = false;
    btnOpen->setFocus();
    return;
  }
  const std::string label = selFormat->currentText().toStdString();
  if (OrvAVC.TaskTotal() == 0 || RunCancelled) {
    if (label == LastConvertedFormat &&
        !Dialogs.AskYesNo(this, "Information",
                          QString::fromStdString("File(s) from the list was already converted to this format\n" +
                                                 label + "\nDo you wish to convert agin?")))
      return;
    OrvAVC.DropAllTasks();
    RunCancelled = false;
    // The run starts once every row's file is open again (TakeReopened).
    DoLoadFromList();
    return;
  }
  if (!PrepareTargets()) return;
  StartRun();
}

bool TfrmMain::PrepareTargets() {
  const std::string label = selFormat->currentText().toStdString();
  const std::string extension = jobrules::OutputExtension(label);
  const std::string formatName = jobrules::FormatName(label);
  const bool sameFolder = chkSameFolder->isChecked();
  const std::string folder = QFile::encodeName(txtOutput->text()).toStdString();
  if (!sameFolder) {
    std::string error;
    if (!jobrules::MakeOutputFolder(folder, error)) {
      Dialogs.ShowMessage(this, QString::fromStdString(error));
      return false;
    }
  }
  bool refused = false;
  for (int row = 0; row < static_cast<int>(Rows.size()); ++row) {
    TRow& entry = Rows[row];
    if (!entry.Task) continue;
    const int32_t index = entry.Task->TaskIndex();
    const AVFormatContext* source = OrvAVC.TaskSourceContext(index);
    const std::string input = source && source->url ? source->url : entry.FileName;
    std::string failure, target;
    // Taken by creating the file, so another window or the command line cannot take it too.
    entry.Output = TargetFolder(entry.Item, sameFolder, folder, target, failure)
                       ? jobrules::ClaimOutputName(jobrules::BaseFileName(input, sameFolder, target), extension,
                                                   formatName, failure)
                       : jobrules::TOutputClaim{};
    if (entry.Output) {
      component::TOutputOptions record = jobrules::TargetRecord(
          label, entry.Task->Probe().MediaFileName(), jobrules::ReadSourceFacts(entry.Task->Probe()));
      if (OrvAVC.SetTaskTarget(index, entry.Output.FileName, &record)) {
        btnConvert->setFocus();
        OrvAVC.Probe().CloseMedia();
        continue;
      }
      failure = OrvAVC.LastFailure();
      jobrules::ReleaseOutputName(entry.Output, false);
      entry.Output = {};
    }
    OrvAVC.DropTask(index);
    entry.Task = nullptr;
    SetRowStatus(row, kStatusFailedPrefix + QString::fromStdString(failure));
    refused = true;
    OrvAVC.Probe().CloseMedia();
  }
  if (refused) Dialogs.ShowMessage(this, "Error found");
  return true;
}

void TfrmMain::StartRun() {
  const int32_t total = OrvAVC.TaskTotal();
  RunRows.assign(total, -1);
  for (int row = 0; row < static_cast<int>(Rows.size()); ++row)
    if (Rows[row].Task) {
      RunRows[Rows[row].Task->TaskIndex()] = row;
      Rows[row].MeasureFromMs = -1;
    }
  ++CurrentRun;
  if (total == 0) {
    // Nothing left to run would send no event at all: finish here.
    FinishIdle(false);
    return;
  }
  // One file at a time: each gets every core for its codecs.
  OrvAVC.SetCodecThreads(0);
  StepStart = std::chrono::steady_clock::now();
  OrvAVC.RunTasks(1);
  RunCancelled = false;
  SetCaption(" [Converting...]");
  SetConverting(true);
  ReportRunStart();
}

void TfrmMain::SetConverting(bool converting) {
  ConvertingState = converting;
  btnConvert->setText(converting ? "Stop" : "Convert!");
  UpdateRowActions();
  btnOpen->setEnabled(!converting);
  selFormat->setEnabled(!converting);
  if (converting) {
    txtOutput->setEnabled(false);
    btnFolderChange->setEnabled(false);
  } else {
    // The folder controls follow the same-folder setting again.
    chkSameFolderClick();
  }
}

TRunOutcome TfrmMain::RowOutcome() const {
  TRunOutcome outcome;
  outcome.Total = lvFiles->rowCount();
  for (int row = 0; row < outcome.Total; ++row) {
    const QString status = RowText(row, 1);
    if (status == kStatusDone) ++outcome.Converted;
    if (status.startsWith(kStatusFailedPrefix)) ++outcome.Failed;
  }
  return outcome;
}

QString TfrmMain::FinishedCaption() const {
  const TRunOutcome outcome = RowOutcome();
  if (outcome.Failed == 0) return " [Done]";
  return QString(" [Done, %1 of %2 failed]").arg(outcome.Failed).arg(outcome.Total);
}

void TfrmMain::FinishIdle(bool cancelled) {
  if (ConvertingState) ReportRunEnd(cancelled);
  SetCaption(cancelled ? " [Job Canceled]" : FinishedCaption());
  SetConverting(false);
}

int TfrmMain::RowOfTask(int32_t index) const {
  return index >= 0 && index < static_cast<int32_t>(RunRows.size()) ? RunRows[index] : -1;
}

void TfrmMain::OrvAVCProgress(int32_t index, int32_t currentMs, int32_t totalMs) {
  const int run = CurrentRun.load();
  // Timed here: the speed is the converter's, not that of the window's event queue.
  const auto at = std::chrono::steady_clock::now();
  QMetaObject::invokeMethod(
      this, [this, run, index, currentMs, totalMs, at] { ShowProgress(run, index, currentMs, totalMs, at); },
      Qt::QueuedConnection);
}

void TfrmMain::OrvAVCTerminate(const TTaskReport& report) {
  QMetaObject::invokeMethod(this, [this, report] { ShowTermination(report); }, Qt::QueuedConnection);
}

void TfrmMain::ShowProgress(int run, int32_t index, int32_t currentMs, int32_t totalMs,
                            std::chrono::steady_clock::time_point at) {
  if (run != CurrentRun.load() || !ConvertingState) return;
  const int row = RowOfTask(index);
  if (row < 0) return;
  TRow& entry = Rows[row];
  const std::optional<int> percent = ProgressPercent(currentMs, totalMs);
  QVariant left;
  if (percent) {
    if (entry.MeasureFromMs < 0) {
      entry.MeasureFrom = at;
      entry.MeasureFromMs = currentMs;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(at - entry.MeasureFrom).count();
    if (const auto ms = TimeLeftMs(currentMs - entry.MeasureFromMs, elapsed, totalMs - currentMs))
      left = QVariant::fromValue<qlonglong>(*ms);
  }
  SetRowProgress(row, percent.value_or(kIndeterminate), left);
  ReportRunProgress(index, currentMs, totalMs);
}

void TfrmMain::ShowTermination(const TTaskReport& report) {
  if (report.Run != CurrentRun.load()) return;
  if (const int row = RowOfTask(report.Index); row >= 0) {
    TRow& entry = Rows[row];
    if (report.Exception) {
      // A failed conversion leaves no half-written file behind; one that failed its check is
      // complete, and its message names it.
      if (report.Kept) {
        entry.Output.File.reset();
      } else {
        jobrules::ReleaseOutputName(entry.Output, false);
        entry.Output = {};
      }
      const std::string message = report.Message.empty() ? "conversion failed" : report.Message;
      SetRowStatus(row, kStatusFailedPrefix + QString::fromStdString(message));
    } else if (report.Finished) {
      entry.Output.File.reset();  // the file is the user's now; only its name stays on the row
      SetRowStatus(row, kStatusDone);
      ShowDoneDetails(row, report.At - StepStart);
    } else {
      // Stopped: what was written is finished and playable; a name never written to goes back.
      jobrules::ReleaseOutputName(entry.Output, true);
      entry.Output.File.reset();
      SetRowStatus(row, kStatusCanceled);
    }
    entry.MeasureFromMs = -1;
  }
  // The next file started as this one ended.
  StepStart = report.At;
  if (RunCancelled) {
    for (int row = 0; row < lvFiles->rowCount(); ++row) {
      const QString status = lvFiles->item(row, 1)->text();
      if (status != kStatusDone && !status.startsWith(kStatusFailedPrefix)) SetRowStatus(row, kStatusCanceled);
    }
    FinishIdle(true);
    if (report.Index < 0) {
      // Freeing the tasks now removes the empty files of those that never started.
      OrvAVC.DropAllTasks();
      for (TRow& row : Rows) row.Task = nullptr;
    }
    return;
  }
  if (report.Index < 0) {
    FinishIdle(false);
    OrvAVC.DropAllTasks();
    for (TRow& row : Rows) row.Task = nullptr;
    LastConvertedFormat = selFormat->currentText().toStdString();
  }
}

}  // namespace app
