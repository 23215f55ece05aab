/*
 * Passes a start's request to a window that is already open for the same user, over a local
 * socket. The request travels as a four-byte big-endian length followed by a QDataStream body that
 * begins with kMagic, and the sender waits for a single "1" byte back. TInstanceServer gathers
 * each connection's bytes until the frame is complete, decodes it, confirms it, and then queues it
 * to OnRequest.
 */
#include "SingleInstance.h"

#include <QDataStream>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QTimer>
#include <QtEndian>
#include <memory>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "JobRules.h"

namespace app {

namespace {

constexpr quint32 kMagic = 0x51565331;  // "QVS1": a request of this program, in this layout
// A length prefix above 64 MiB drops the connection before that much is buffered.
constexpr quint32 kMaxRequestBytes = 64u << 20;
// A sender that connects and never finishes its request is not kept forever.
constexpr int kReadTimeoutMs = 10000;
// sun_path holds 108 bytes with its terminating zero.
constexpr int kMaxSocketPath = 100;

QString FormatChoices() {
  QStringList keys;
  for (const auto& format : component::jobrules::OutputFormats()) keys << format.Key;
  const QString last = keys.takeLast();
  return keys.join(", ") + " or " + last;
}

QByteArray Encode(const TStartRequest& request) {
  QByteArray body;
  QDataStream out(&body, QIODevice::WriteOnly);
  out.setVersion(QDataStream::Qt_6_0);
  out << kMagic << request.Convert << request.Format << request.Files;
  // The prefix counts only the body: a 120-byte body gets the bytes 00 00 00 78.
  QByteArray framed(4, '\0');
  qToBigEndian<quint32>(static_cast<quint32>(body.size()), framed.data());
  return framed + body;
}

bool Decode(const QByteArray& body, TStartRequest& request) {
  QDataStream in(body);
  in.setVersion(QDataStream::Qt_6_0);
  quint32 magic = 0;
  in >> magic;
  if (magic != kMagic) return false;
  in >> request.Convert >> request.Format >> request.Files;
  // atEnd rejects a body that has bytes left over after the three fields.
  return in.status() == QDataStream::Ok && in.atEnd();
}

}  // namespace

bool ParseStartArguments(const QStringList& arguments, TStartRequest& request, QString& error) {
  // Reset first, so that the second call in main replaces the first call's result instead of
  // adding to it.
  request = {};
  bool optionsDone = false;
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    const QString& arg = arguments[i];
    if (!optionsDone && arg == "--") {
      optionsDone = true;
    } else if (!optionsDone && arg == "--convert") {
      request.Convert = true;
    } else if (!optionsDone && (arg == "--format" || arg.startsWith("--format="))) {
      if (arg == "--format" && i + 1 == arguments.size()) {
        error = "option '--format' needs " + FormatChoices();
        return false;
      }
      // The bare form takes the next argument and skips it through ++i; mid(9) drops the nine
      // characters of "--format=", so "--format=mkv" gives "mkv".
      const QString value = arg == "--format" ? arguments[++i] : arg.mid(9);
      if (!component::jobrules::FindFormatByKey(value.toStdString())) {
        error = QString("option '--format' needs %1, not '%2'").arg(FormatChoices(), value);
        return false;
      }
      request.Format = value;
    } else {
      // The open window that may receive it works in another folder.
      request.Files << QFileInfo(arg).absoluteFilePath();
    }
  }
  return true;
}

QString InstanceSocketPath() {
  const QString runtime = QFile::decodeName(qgetenv("XDG_RUNTIME_DIR"));
  if (runtime.startsWith('/') && QFileInfo(runtime).isDir()) {
    const QString path = runtime + "/quorvendale.socket";
    // A path longer than 100 encoded bytes falls back to the temporary folder.
    if (QFile::encodeName(path).size() <= kMaxSocketPath) return path;
  }
  return QDir::tempPath() + QString("/quorvendale-%1.socket").arg(getuid());
}

THandover HandOverStart(const QString& socketPath, const TStartRequest& request, int timeoutMs) {
  // In a shared temporary folder a socket of another user could stand there: it gets no file names.
  struct stat info {};
  // lstat judges the entry itself, so a link is taken by its own owner.
  if (lstat(QFile::encodeName(socketPath).constData(), &info) == 0 && info.st_uid != geteuid())
    return THandover::NoWindow;
  // One deadline covers connecting, writing and the answer, so the whole handover takes at most
  // timeoutMs.
  const QDeadlineTimer deadline(timeoutMs);
  QLocalSocket socket;
  socket.connectToServer(socketPath);
  if (!socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) {
    // A socket file with no listener refuses the connection, so a crashed window counts as none; a
    // timeout or any other error means a window may be there.
    const bool nobody = socket.error() == QLocalSocket::ServerNotFoundError ||
                        socket.error() == QLocalSocket::ConnectionRefusedError;
    return nobody ? THandover::NoWindow : THandover::NoAnswer;
  }
  socket.write(Encode(request));
  while (socket.bytesToWrite() > 0)
    if (!socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) return THandover::NoAnswer;
  while (socket.bytesAvailable() < 1)
    if (!socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) return THandover::NoAnswer;
  // Closing without an answer, or any byte other than "1", counts as no answer.
  return socket.read(1) == "1" ? THandover::Taken : THandover::NoAnswer;
}

TInstanceLock::TInstanceLock(const QString& socketPath) {
  // O_NOFOLLOW refuses a link at the lock's name; flock blocks until the start holding the lock
  // releases it, which main does once it has handed over or listens.
  Fd = open(QFile::encodeName(socketPath + ".lock").constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // Without the lock (a folder that cannot be written, a link another user left in the shared
  // temporary folder) the start goes on unguarded.
  if (Fd >= 0 && flock(Fd, LOCK_EX) != 0) Release();
}

void TInstanceLock::Release() {
  if (Fd >= 0) close(Fd);
  Fd = -1;
}

bool TInstanceServer::Listen(const QString& socketPath) {
  // Removing the old socket first lets listen succeed where a dead program left its socket file.
  QLocalServer::removeServer(socketPath);
  Server.setSocketOptions(QLocalServer::UserAccessOption);
  if (!Server.listen(socketPath)) return false;
  QObject::connect(&Server, &QLocalServer::newConnection, &Server, [this] { Accept(); });
  return true;
}

void TInstanceServer::Accept() {
  while (QLocalSocket* socket = Server.nextPendingConnection()) {
    auto drop = [socket] {
      socket->abort();
      socket->deleteLater();
    };
    // A socket is freed when its sender disconnects or, through drop, after kReadTimeoutMs.
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(kReadTimeoutMs, socket, drop);
    auto received = std::make_shared<QByteArray>();
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket, received, drop] {
      *received += socket->readAll();
      if (received->size() < 4) return;
      const quint32 size = qFromBigEndian<quint32>(received->constData());
      if (size > kMaxRequestBytes) return drop();
      // Summed in 64 bits, so a size near the 32-bit limit cannot wrap.
      if (static_cast<quint64>(received->size()) < 4 + quint64{size}) return;
      TStartRequest request;
      if (!Decode(received->mid(4, size), request)) return drop();
      // Confirmed before the files are added: the sender need not wait for the probing.
      socket->write("1");
      socket->disconnectFromServer();
      // Queued, so OnRequest runs from the event loop after this readyRead handler returns.
      QMetaObject::invokeMethod(
          &Server, [this, request] { if (OnRequest) OnRequest(request); }, Qt::QueuedConnection);
    });
  }
}

}  // namespace app
