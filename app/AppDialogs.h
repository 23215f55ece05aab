// Everything the window asks of the desktop: dialogs, message boxes, opening places and the
// promotional windows. Tests put a double in its place.
#pragma once

#include <QString>
#include <QStringList>

class QWidget;
class QUrl;

namespace app {

class TAppDialogs {
 public:
  virtual ~TAppDialogs() = default;
  // Files to add; empty when the user cancels.
  virtual QStringList ChooseSourceFiles(QWidget* parent, const QString& filter) = 0;
  // A folder; empty when the user cancels.
  virtual QString ChooseFolder(QWidget* parent, const QString& prompt) = 0;
  // A folder whose files to add; empty when the user cancels.
  virtual QString ChooseSourceFolder(QWidget* parent) = 0;
  // A plain message box with the program's title.
  virtual void ShowMessage(QWidget* parent, const QString& text) = 0;
  virtual void ShowInformation(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual bool AskYesNo(QWidget* parent, const QString& title, const QString& text) = 0;
  // Folders in the file manager, web addresses in the browser.
  virtual void OpenUrl(const QUrl& url) = 0;
  virtual void ShowExitWindow(QWidget* parent) = 0;
  virtual void ShowLinksWindow(QWidget* parent) = 0;
};

// The real desktop.
class TDesktopDialogs : public TAppDialogs {
 public:
  QStringList ChooseSourceFiles(QWidget* parent, const QString& filter) override;
  QString ChooseFolder(QWidget* parent, const QString& prompt) override;
  QString ChooseSourceFolder(QWidget* parent) override;
  void ShowMessage(QWidget* parent, const QString& text) override;
  void ShowInformation(QWidget* parent, const QString& title, const QString& text) override;
  bool AskYesNo(QWidget* parent, const QString& title, const QString& text) override;
  void OpenUrl(const QUrl& url) override;
  void ShowExitWindow(QWidget* parent) override;
  void ShowLinksWindow(QWidget* parent) override;
};

}  // namespace app
