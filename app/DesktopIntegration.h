// What the desktop is told about a run: its progress on the taskbar entry, and how it went when it
// ends while the user works in another window.
#pragma once

#include <QDBusConnection>
#include <QString>

namespace app {

struct TRunOutcome {
  int Converted = 0, Failed = 0;
  int Total = 0;  // every row of the list, the canceled ones included
  bool Stopped = false;
};

// "5 files converted", "4 converted, 1 failed", "Stopped: 2 of 5 converted".
QString OutcomeText(const TRunOutcome& outcome);

class TDesktopIntegration {
 public:
  virtual ~TDesktopIntegration() = default;
  virtual void RunStarted() = 0;
  // `fraction` of the whole run, 0 to 1.
  virtual void RunProgress(double fraction) = 0;
  virtual void RunEnded(const TRunOutcome& outcome, bool windowActive) = 0;
};

// The freedesktop notification service and the Unity launcher API (docks and task managers that
// show a progress bar on the program's entry) on a D-Bus connection. Without a bus, or with nobody
// listening, it does nothing; it never waits for an answer.
class TSessionBusDesktop : public TDesktopIntegration {
 public:
  // `desktopId`: the desktop entry's name without ".desktop".
  explicit TSessionBusDesktop(QDBusConnection bus, QString desktopId = "quorvendale");

  void RunStarted() override;
  void RunProgress(double fraction) override;
  void RunEnded(const TRunOutcome& outcome, bool windowActive) override;

 private:
  void SendLauncherEntry(double progress, bool visible);
  void Notify(const QString& summary);

  QDBusConnection Bus;
  QString DesktopId;
  int ShownPermille = -1;  // what the entry shows; -1: no progress shown
};

}  // namespace app
