#include "DesktopIntegration.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QVariantMap>
#include <algorithm>
#include <cmath>

namespace app {

namespace {

// Long enough for a busy notification service, short enough that a hung one is forgotten soon;
// the call never blocks the window either way.
constexpr int kNotifyTimeoutMs = 5000;

QString Count(int n, const char* one, const char* many) { return QString(n == 1 ? one : many).arg(n); }

// An object path takes letters, digits and '_' only.
QString PathElement(QString id) {
  for (QChar& c : id)
    if (!(c.isLetterOrNumber() && c.unicode() < 128)) c = '_';
  return id;
}

}  // namespace

QString OutcomeText(const TRunOutcome& outcome) {
  if (outcome.Stopped) {
    QString text = QString("Stopped: %1 of %2 converted").arg(outcome.Converted).arg(outcome.Total);
    return outcome.Failed ? text + QString(", %1 failed").arg(outcome.Failed) : text;
  }
  if (outcome.Failed == 0) return Count(outcome.Converted, "%1 file converted", "%1 files converted");
  if (outcome.Converted == 0) return Count(outcome.Failed, "%1 file failed", "%1 files failed");
  return QString("%1 converted, %2 failed").arg(outcome.Converted).arg(outcome.Failed);
}

TSessionBusDesktop::TSessionBusDesktop(QDBusConnection bus, QString desktopId)
    : Bus(std::move(bus)), DesktopId(std::move(desktopId)) {}

void TSessionBusDesktop::RunStarted() {
  ShownPermille = -1;
  RunProgress(0);
}

void TSessionBusDesktop::RunProgress(double fraction) {
  const int permille = static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * 1000));
  // Progress comes ten times a second for each file; the entry needs a new figure per percent.
  if (ShownPermille >= 0 && std::abs(permille - ShownPermille) < 10) return;
  ShownPermille = permille;
  SendLauncherEntry(permille / 1000.0, true);
}

void TSessionBusDesktop::RunEnded(const TRunOutcome& outcome, bool windowActive) {
  ShownPermille = -1;
  SendLauncherEntry(0, false);
  if (!windowActive && outcome.Total > 0) Notify(OutcomeText(outcome));
}

void TSessionBusDesktop::SendLauncherEntry(double progress, bool visible) {
  if (!Bus.isConnected()) return;
  QDBusMessage signal = QDBusMessage::createSignal("/com/canonical/unity/launcherentry/" + PathElement(DesktopId),
                                                   "com.canonical.Unity.LauncherEntry", "Update");
  signal << "application://" + DesktopId + ".desktop"
         << QVariantMap{{"progress", progress}, {"progress-visible", visible}};
  Bus.send(signal);
}

void TSessionBusDesktop::Notify(const QString& summary) {
  if (!Bus.isConnected()) return;
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                     "org.freedesktop.Notifications", "Notify");
  // The service may be started for this call; nobody waits for its answer.
  call << QString("Quorvendale") << 0u << DesktopId << summary << QString() << QStringList()
       << QVariantMap{{"desktop-entry", DesktopId}} << -1;
  Bus.asyncCall(call, kNotifyTimeoutMs);
}

}  // namespace app
