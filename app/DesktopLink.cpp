// What the window takes from the desktop outside it (starts of the program, with their files) and
// what it tells it (the run's progress and outcome).
#include <QApplication>
#include <QComboBox>
#include <QTableWidget>
#include <QTimer>
#include <algorithm>

#include "JobRules.h"
#include "MainForm.h"

namespace app {

namespace {

// How often waiting requests look whether the window is free again.
constexpr int kRequestRetryMs = 250;

}  // namespace

void TfrmMain::ReceiveStartRequest(const TStartRequest& request) {
  PendingRequests.push_back(request);
  TakePendingRequests();
}

void TfrmMain::TakePendingRequests() {
  // A run keeps its list, and a question the window asks is answered before anything changes.
  while (!PendingRequests.empty() && !Closed && !ConvertingState && !QApplication::activeModalWidget()) {
    const TStartRequest request = std::move(PendingRequests.front());
    PendingRequests.pop_front();
    ApplyStartRequest(request);
  }
  if (PendingRequests.empty() || Closed) {
    if (PendingTimer) PendingTimer->stop();
    return;
  }
  if (!PendingTimer) {
    PendingTimer = new QTimer(this);
    PendingTimer->setInterval(kRequestRetryMs);
    connect(PendingTimer, &QTimer::timeout, this, [this] { TakePendingRequests(); });
  }
  if (!PendingTimer->isActive()) PendingTimer->start();
}

void TfrmMain::ApplyStartRequest(const TStartRequest& request) {
  if (const auto* format = component::jobrules::FindFormatByKey(request.Format.toStdString())) {
    const int index = selFormat->findText(format->Label, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index >= 0) selFormat->setCurrentIndex(index);
  }
  AddFiles(request.Files);
  if (isMinimized()) showNormal();
  raise();
  activateWindow();
  // A start without files (the action chosen on the program's own launcher) only chooses the format.
  // Files still being opened are converted once they are all in.
  if (request.Convert && !request.Files.isEmpty() && (LoadingState || !Rows.empty())) btnConvertClick();
}

void TfrmMain::ReportRunStart() {
  if (Desktop) Desktop->RunStarted();
}

void TfrmMain::ReportRunProgress(int32_t index, int32_t currentMs, int32_t totalMs) {
  if (!Desktop || RunRows.empty()) return;
  // One file at a time in task order: the ones before this one are finished.
  const double part = totalMs > 0 ? std::clamp(static_cast<double>(currentMs) / totalMs, 0.0, 1.0) : 0.0;
  Desktop->RunProgress((index + part) / static_cast<double>(RunRows.size()));
}

void TfrmMain::ReportRunEnd(bool cancelled) {
  if (!Desktop) return;
  TRunOutcome outcome = RowOutcome();
  outcome.Stopped = cancelled;
  // A run stopped by closing the window has nobody left to tell.
  Desktop->RunEnded(outcome, Closed || isActiveWindow());
}

}  // namespace app
