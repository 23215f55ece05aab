// quorvendale: the converter window. Files named on the command line are added to its list.
#include <QApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string_view>
#include <fcntl.h>
#include <unistd.h>

#include "AppDialogs.h"
#include "AppEnvironment.h"
#include "JobRules.h"
#include "MainForm.h"

namespace {

int SignalPipe[2] = {-1, -1};

void OnEndSignal(int) {
  const char byte = 1;
  ssize_t ignored = write(SignalPipe[1], &byte, 1);
  (void)ignored;
}

// SIGTERM (logging out, a service manager), SIGHUP (the terminal went away) and Ctrl-C end the
// program the way closing the window does, so a file being written is finished, not cut short.
void EndOnSignals(QObject* context, const std::function<void()>& end) {
  if (pipe2(SignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(SignalPipe[0], QSocketNotifier::Read, context);
  QObject::connect(notifier, &QSocketNotifier::activated, context, [end] {
    char bytes[16];
    while (read(SignalPipe[0], bytes, sizeof bytes) > 0) {
    }
    end();
  });
  struct sigaction action {};
  action.sa_handler = OnEndSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) sigaction(signal, &action, nullptr);
}

// Answered before the window system is touched, so that they work without a display (the manual
// page is generated from them at build time).
bool AnswerInformationOption(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") return false;
    if (arg == "--help" || arg == "-h") {
      std::printf(
          "Usage: quorvendale [OPTION...] [FILE...]\n\n"
          "Opens the converter window; each FILE the media libraries can open is added to the\n"
          "job list, and for a folder every such file under it. Convert from a terminal with\n"
          "quorvendale-cli.\n\n"
          "Options:\n"
          "  -h, --help     show this help and exit\n"
          "      --version  show the version and exit\n"
          "  --             treat every argument after it as a FILE\n\n"
          "Qt's own options (-platform NAME, -style NAME, ...) are accepted as well.\n");
      return true;
    }
    if (arg == "--version") {
      std::printf("quorvendale %s\n", QV_VERSION);
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (AnswerInformationOption(argc, argv)) return 0;
  QApplication application(argc, argv);  // takes Qt's own options (-platform, ...) out
  QApplication::setApplicationName("Quorvendale");
  QApplication::setApplicationVersion(QV_VERSION);
  QApplication::setDesktopFileName("quorvendale");

  QStringList files;
  bool optionsDone = false;
  for (const QString& arg : application.arguments().mid(1)) {
    if (!optionsDone && arg == "--")
      optionsDone = true;
    else
      files << arg;
  }

  component::jobrules::RaiseOpenFileLimit();  // a folder of a thousand clips holds each one open
  app::TDesktopDialogs dialogs;
  app::TfrmMain window(app::TAppEnvironment::FromProcess(), dialogs);
  EndOnSignals(&window, [&window] { window.EndOnRequest(); });
  window.show();
  window.AddFiles(files);
  return application.exec();
}
