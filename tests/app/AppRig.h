// The window under test: a fresh program folder (with lib/), configuration and home folders,
// and dialogs that answer from queues and remember what they were asked.
#pragma once

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AppDialogs.h"
#include "MainForm.h"
#include "TestMedia.h"

namespace apptest {

namespace fs = std::filesystem;

class TFakeDialogs : public app::TAppDialogs {
 public:
  std::deque<QStringList> Files;  // answers of the file dialog, one list per call
  QString Folder;
  std::deque<QString> SourceFolders;  // answers of "Add Folder...", one per call
  std::deque<bool> Answers;       // answers of Yes/No questions
  std::vector<QString> Messages;  // every message box and question, "title|text"
  QString LastFilter;
  std::vector<QUrl> Opened;
  int ExitWindows = 0, LinksWindows = 0;

  QStringList ChooseSourceFiles(QWidget*, const QString& filter) override {
    LastFilter = filter;
    if (Files.empty()) return {};
    QStringList files = Files.front();
    Files.pop_front();
    return files;
  }
  QString ChooseFolder(QWidget*, const QString& prompt) override {
    Messages.push_back("folder|" + prompt);
    return Folder;
  }
  QString ChooseSourceFolder(QWidget*) override {
    if (SourceFolders.empty()) return {};
    QString folder = SourceFolders.front();
    SourceFolders.pop_front();
    return folder;
  }
  void ShowMessage(QWidget*, const QString& text) override { Messages.push_back("|" + text); }
  void ShowInformation(QWidget*, const QString& title, const QString& text) override {
    Messages.push_back(title + "|" + text);
  }
  bool AskYesNo(QWidget*, const QString& title, const QString& text) override {
    Messages.push_back(title + "|" + text);
    if (Answers.empty()) return false;
    bool answer = Answers.front();
    Answers.pop_front();
    return answer;
  }
  void OpenUrl(const QUrl& url) override { Opened.push_back(url); }
  void ShowExitWindow(QWidget*) override { ++ExitWindows; }
  void ShowLinksWindow(QWidget*) override { ++LinksWindows; }
};

struct TRig {
  fs::path Root;
  app::TAppEnvironment Env;
  TFakeDialogs Dialogs;
  std::unique_ptr<app::TfrmMain> Window;

  // A program folder with lib/ beside the "executable", as the build and the install make it.
  explicit TRig(const std::string& name) : Root(testmedia::Scratch("app", name)) {
    fs::create_directories(Root / "program");
    fs::create_directory_symlink(QV_LIB_DIR, Root / "program" / "lib");
    Env.ProgramFolder = (Root / "program").string() + "/";
    Env.ConfigHome = (Root / "config").string();
    Env.HomeFolder = (Root / "home").string();
  }
  ~TRig() { Close(); }

  app::TfrmMain& Open() {
    Window = std::make_unique<app::TfrmMain>(Env, Dialogs);
    Window->show();
    return *Window;
  }
  void Close() {
    if (!Window) return;
    Window->close();
    Window.reset();
  }

  template <typename T>
  T* Control(const char* name) const {
    return Window->findChild<T*>(name);
  }
  void Click(const char* button) { Control<QPushButton>(button)->click(); }
  QString Caption() const { return Window->windowTitle(); }
  QString Status(int row) const { return Window->RowText(row, 1); }
  // The percentage a running row shows ("34 %  0:42 left"), -1 when it shows none.
  int Percent(int row) const {
    const QString status = Status(row);
    const qsizetype at = status.indexOf(" %");
    return at > 0 ? status.left(at).toInt() : -1;
  }

  // Runs the event loop until `done` or a minute has passed.
  static bool WaitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
  }
  // Until nothing is being added or converted.
  bool WaitIdle() {
    return WaitFor([this] { return !Window->Loading() && !Window->Converting(); });
  }
  // Adds `files` through "Add..." with the dialog answering them, and waits until they are in.
  void Add(const QStringList& files) {
    Dialogs.Files.push_back(files);
    Click("btnOpen");
    WaitFor([this] { return !Window->Loading(); });
  }
  // As the program's arguments are added.
  void AddFiles(const QStringList& files) {
    Window->AddFiles(files);
    WaitFor([this] { return !Window->Loading(); });
  }
  // Converts the list, answering the already-converted question with `answer` if it comes.
  void ConvertAndWait(bool answer = true) {
    Dialogs.Answers.push_back(answer);
    Click("btnConvert");
    WaitIdle();
    Dialogs.Answers.clear();
  }
};

inline QString FixtureQ(std::string_view name) { return QString::fromStdString(testmedia::Fixture(name)); }

}  // namespace apptest
