/*
 * Implements the TAppDialogs interface for the real desktop. Most methods pass their arguments
 * straight to a static Qt dialog or to QDesktopServices, and the two promotional windows are run
 * as modal dialogs on the caller's parent.
 */
#include "AppDialogs.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QUrl>

#include "PromoWindows.h"

namespace app {

QStringList TDesktopDialogs::ChooseSourceFiles(QWidget* parent, const QString& filter) {
  return QFileDialog::getOpenFileNames(parent, QString(), QString(), filter);
}

QString TDesktopDialogs::ChooseFolder(QWidget* parent, const QString& prompt) {
  return QFileDialog::getExistingDirectory(parent, prompt, QString(), QFileDialog::ShowDirsOnly);
}

QString TDesktopDialogs::ChooseSourceFolder(QWidget* parent) {
  return QFileDialog::getExistingDirectory(parent, "Add a Folder", QString(), QFileDialog::ShowDirsOnly);
}

void TDesktopDialogs::ShowMessage(QWidget* parent, const QString& text) {
  // The box is built by hand so that it has no icon and takes the application name as its title,
  // which the static helpers cannot do together.
  QMessageBox box(QMessageBox::NoIcon, QApplication::applicationName(), text, QMessageBox::Ok, parent);
  box.exec();
}

void TDesktopDialogs::ShowInformation(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::information(parent, title, text);
}

bool TDesktopDialogs::AskYesNo(QWidget* parent, const QString& title, const QString& text) {
  // Any answer but Yes, closing the box included, gives false.
  return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

void TDesktopDialogs::OpenUrl(const QUrl& url) { QDesktopServices::openUrl(url); }

void TDesktopDialogs::ShowExitWindow(QWidget* parent) {
  TfrmExit window(parent);
  window.exec();
}

void TDesktopDialogs::ShowLinksWindow(QWidget* parent) {
  // The links window opens addresses through this object's virtual OpenUrl, so an override of
  // OpenUrl also handles the window's links.
  TfrmLinks window(parent, [this](const QUrl& url) { OpenUrl(url); });
  window.exec();
}

}  // namespace app
