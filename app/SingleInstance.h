// One window per user: a start while a window is open hands its files to that window over a
// local socket, so that choosing "Convert to MP4" on several files in turn fills one list.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

namespace app {

// What a start of the program asks of the window.
struct TStartRequest {
  QStringList Files;  // absolute names, files or folders
  QString Format;     // a format's command-line name ("mp4"); empty keeps the chosen one
  bool Convert = false;  // start converting once the files are in the list

  bool operator==(const TStartRequest&) const = default;
};

// The program's arguments after Qt took its own out. Relative names are made absolute against the
// current folder. False with `error` set for an option that cannot be used.
bool ParseStartArguments(const QStringList& arguments, TStartRequest& request, QString& error);

// The socket's name for this user: in $XDG_RUNTIME_DIR, or else in the temporary folder under the
// user's id.
QString InstanceSocketPath();

enum class THandover {
  Taken,     // the open window has the files
  NoWindow,  // nobody listens (none open, or one that crashed left its socket)
  NoAnswer,  // a window listens but did not confirm in time
};
THandover HandOverStart(const QString& socketPath, const TStartRequest& request, int timeoutMs);

// Held from before a start looks for an open window until it listens itself, so that two starts at
// the same moment cannot both become the open window. The system releases it if the process dies.
class TInstanceLock {
 public:
  explicit TInstanceLock(const QString& socketPath);
  ~TInstanceLock() { Release(); }
  TInstanceLock(const TInstanceLock&) = delete;
  TInstanceLock& operator=(const TInstanceLock&) = delete;
  void Release();

 private:
  int Fd = -1;
};

// The open window's end: each request that arrives is confirmed to its sender and then given to
// OnRequest from the event loop.
class TInstanceServer {
 public:
  std::function<void(const TStartRequest&)> OnRequest;

  // Replaces a socket left by a program that ended without removing it. False with Error() set when
  // the socket cannot be made.
  bool Listen(const QString& socketPath);
  QString Error() const { return Server.errorString(); }

 private:
  void Accept();

  QLocalServer Server;
};

}  // namespace app
