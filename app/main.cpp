// quorvendale: the converter window. Files named on the command line are added to its list.
#include <QApplication>
#include <cstdio>

#include "AppDialogs.h"
#include "AppEnvironment.h"
#include "MainForm.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);  // takes Qt's own options (-platform, ...) out
  QApplication::setApplicationName("Quorvendale");
  QApplication::setApplicationVersion(QV_VERSION);
  QApplication::setDesktopFileName("quorvendale");

  QStringList files;
  bool optionsDone = false;
  for (const QString& arg : application.arguments().mid(1)) {
    if (!optionsDone && arg == "--") {
      optionsDone = true;
    } else if (!optionsDone && (arg == "--help" || arg == "-h")) {
      std::printf(
          "Usage: quorvendale [FILE...]\n\n"
          "Opens the converter window; each FILE the media libraries can open is added to the\n"
          "job list. Convert from a terminal with quorvendale-cli.\n");
      return 0;
    } else if (!optionsDone && arg == "--version") {
      std::printf("quorvendale %s\n", QV_VERSION);
      return 0;
    } else {
      files << arg;
    }
  }

  app::TDesktopDialogs dialogs;
  app::TfrmMain window(app::TAppEnvironment::FromProcess(), dialogs);
  window.show();
  window.AddFiles(files);
  return application.exec();
}
