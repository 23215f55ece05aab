// quorvendale: the converter window. Files named on the command line are added to its list, or
// to the list of the window already open.
#include <QApplication>
#include <QDBusConnection>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <string_view>
#include <fcntl.h>
#include <unistd.h>

#include "AppDialogs.h"
#include "AppEnvironment.h"
#include "JobRules.h"
#include "DesktopIntegration.h"
#include "MainForm.h"
#include "SingleInstance.h"

namespace {

int SignalPipe[2] = {-1, -1};

// How long a start waits for the open window to take its files before it opens its own.
constexpr int kHandoverTimeoutMs = 10000;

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
          "job list, and for a folder every such file under it. When the window is already open,\n"
          "the FILEs and the options go to it and no second window opens; during a run they wait\n"
          "for its end. Convert from a terminal with quorvendale-cli.\n\n"
          "Options:\n"
          "      --format FORMAT  choose the output format: avi, mp4, mkv or mp3\n"
          "      --convert        start converting the list once the FILEs are in it\n"
          "  -h, --help           show this help and exit\n"
          "      --version        show the version and exit\n"
          "  --                   treat every argument after it as a FILE\n\n"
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
  app::TStartRequest request;
  QString error;
  // Checked before the window system is reached, so that a mistake is told without a display.
  // Qt's own options are still among them here, read as FILEs, which only matters below.
  QStringList arguments;
  for (int i = 1; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  if (!app::ParseStartArguments(arguments, request, error)) {
    std::fprintf(stderr, "quorvendale: %s\nTry 'quorvendale --help' for more information.\n",
                 error.toLocal8Bit().constData());
    return 2;
  }
  QApplication application(argc, argv);  // takes Qt's own options (-platform, ...) out
  QApplication::setApplicationName("Quorvendale");
  QApplication::setApplicationVersion(QV_VERSION);
  QApplication::setDesktopFileName("quorvendale");
  app::ParseStartArguments(application.arguments().mid(1), request, error);

  const QString socketPath = app::InstanceSocketPath();
  app::TInstanceLock lock(socketPath);
  const app::THandover handover = app::HandOverStart(socketPath, request, kHandoverTimeoutMs);
  if (handover == app::THandover::Taken) return 0;
  app::TInstanceServer server;
  if (handover == app::THandover::NoAnswer)
    std::fprintf(stderr, "quorvendale: the open window did not answer; this one opens beside it\n");
  else if (!server.Listen(socketPath))
    std::fprintf(stderr, "quorvendale: later starts cannot reach this window: %s\n",
                 server.Error().toLocal8Bit().constData());
  lock.Release();

  component::jobrules::RaiseOpenFileLimit();  // a folder of a thousand clips holds each one open
  app::TDesktopDialogs dialogs;
  app::TfrmMain window(app::TAppEnvironment::FromProcess(), dialogs);
  window.SetDesktopIntegration(std::make_unique<app::TSessionBusDesktop>(QDBusConnection::sessionBus()));
  server.OnRequest = [&window](const app::TStartRequest& later) { window.ReceiveStartRequest(later); };
  EndOnSignals(&window, [&window] { window.EndOnRequest(); });
  window.show();
  window.ReceiveStartRequest(request);
  return application.exec();
}
