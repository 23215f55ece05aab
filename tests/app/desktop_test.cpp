// The window and the desktop around it: the notification and the taskbar progress of a run on a
// private session bus, and later starts of the program handing their files to the open window.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVirtualObject>
#include <QLineEdit>
#include <QLocalServer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <future>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "AppRig.h"
#include "DesktopIntegration.h"
#include "MediaCheck.h"
#include "SingleInstance.h"
#include "TestFiles.h"
#include "fixture_names.h"

using namespace apptest;
namespace fx = qv::fixtures;

namespace {

// A session bus of the test's own, so that nothing reaches the desktop the tests run on and no
// service is started on demand.
class TPrivateBus {
 public:
  TPrivateBus() {
    const QString program = QStandardPaths::findExecutable("dbus-daemon");
    if (program.isEmpty() || !Folder.isValid()) return;
    const QString config = Folder.filePath("bus.conf");
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) return;
    file.write(QString("<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                       "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                       "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>")
                   .arg(Folder.path())
                   .toUtf8());
    file.close();
    Daemon.start(program, {"--config-file=" + config, "--print-address", "--nofork"});
    if (!Daemon.waitForStarted() || !Daemon.waitForReadyRead(10000)) return;
    Address = QString::fromUtf8(Daemon.readLine()).trimmed();
  }
  ~TPrivateBus() {
    for (const QString& name : Connections) QDBusConnection::disconnectFromBus(name);
    Daemon.kill();
    Daemon.waitForFinished();
  }
  bool Running() const { return !Address.isEmpty(); }
  // A connection of its own for each party, as separate programs would have.
  QDBusConnection Connect(const QString& name) {
    Connections << name;
    return QDBusConnection::connectToBus(Address, name);
  }

 private:
  QTemporaryDir Folder;
  QProcess Daemon;
  QString Address;
  QStringList Connections;
};

// Stands in for the desktop's notification service.
class TFakeNotifications : public QDBusVirtualObject {
 public:
  std::vector<QList<QVariant>> Notes;  // the arguments of each Notify
  int Pings = 0;

  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() == "Notify") {
      Notes.push_back(message.arguments());
      connection.send(message.createReply(QVariant::fromValue(static_cast<uint>(Notes.size()))));
    } else {
      ++Pings;
      connection.send(message.createReply(QStringList{"body"}));
    }
    return true;
  }
};

}  // namespace

// What a dock or task manager hears from the Unity launcher API.
class TLauncherListener : public QObject {
  Q_OBJECT
 public:
  struct TUpdate {
    QString Uri;
    double Progress;
    bool Visible;
  };
  std::vector<TUpdate> Updates;

 public slots:
  void Update(const QString& uri, const QVariantMap& properties) {
    Updates.push_back({uri, properties.value("progress").toDouble(), properties.value("progress-visible").toBool()});
  }
};

namespace {

media_check::TExpect Mp4Of(std::string_view fixture, int width, int height, int rate) {
  const transcode_test::TDecoded in = transcode_test::DecodeFile(testmedia::Fixture(fixture));
  return {AV_CODEC_ID_H264, width, height, in.VideoFrames, AV_CODEC_ID_AAC, rate, 2,
          transcode_test::SamplesAt(in, rate)};
}

// Puts another window in front, so that the window under test is not the active one.
struct TOtherWindowActive {
  QWidget Other;
  TOtherWindowActive() {
    Other.show();
    Other.activateWindow();
    QApplication::setActiveWindow(&Other);
  }
};

}  // namespace

TEST(DesktopIntegration, OutcomeTexts) {
  struct TCase {
    app::TRunOutcome Outcome;
    const char* Text;
  };
  const TCase cases[] = {{{5, 0, 5, false}, "5 files converted"},
                         {{1, 0, 1, false}, "1 file converted"},
                         {{4, 1, 5, false}, "4 converted, 1 failed"},
                         {{0, 1, 1, false}, "1 file failed"},
                         {{0, 3, 3, false}, "3 files failed"},
                         {{2, 0, 5, true}, "Stopped: 2 of 5 converted"},
                         {{1, 1, 5, true}, "Stopped: 1 of 5 converted, 1 failed"}};
  for (const TCase& c : cases) EXPECT_EQ(app::OutcomeText(c.Outcome).toStdString(), c.Text);
}

// A run that ends while another window is active is told through the notification service, and
// its progress goes to the taskbar entry; with the window active there is no notification.
TEST(DesktopIntegration, NotifiesTheEndOfARunUnseenAndShowsItsProgress) {
  TPrivateBus bus;
  if (!bus.Running()) GTEST_SKIP() << "no dbus-daemon (scripts/setup.sh installs it)";
  QDBusConnection service = bus.Connect("notification-service");
  TFakeNotifications notifications;
  ASSERT_TRUE(service.registerVirtualObject("/org/freedesktop/Notifications", &notifications));
  ASSERT_TRUE(service.registerService("org.freedesktop.Notifications"));
  TLauncherListener launcher;
  ASSERT_TRUE(service.connect(QString(), QString(), "com.canonical.Unity.LauncherEntry", "Update", &launcher,
                              SLOT(Update(QString, QVariantMap))));

  TRig rig("notify");
  app::TfrmMain& window = rig.Open();
  QDBusConnection windowBus = bus.Connect("window");
  window.SetDesktopIntegration(std::make_unique<app::TSessionBusDesktop>(windowBus));
  rig.Control<QLineEdit>("txtOutput")->setText(QString::fromStdString((rig.Root / "out").string()));
  // One file is refused (no room for the output's name within the file-name limit).
  const fs::path longName = rig.Root / (std::string(240, 'v') + ".3gp");
  fs::copy_file(testmedia::Fixture(fx::kH263Aac), longName);
  rig.Add({FixtureQ(fx::kH263Amr), QString::fromStdString(longName.string()), FixtureQ(fx::kMpeg4Aac)});
  ASSERT_EQ(window.RowCount(), 3);
  {
    TOtherWindowActive other;
    ASSERT_FALSE(window.isActiveWindow());
    rig.ConvertAndWait();
    ASSERT_TRUE(TRig::WaitFor([&] { return !notifications.Notes.empty(); }));
  }
  ASSERT_EQ(notifications.Notes.size(), 1u);
  const QList<QVariant>& note = notifications.Notes[0];
  ASSERT_EQ(note.size(), 8);
  EXPECT_EQ(note[0].toString(), "Quorvendale");
  EXPECT_EQ(note[3].toString(), "2 converted, 1 failed");
  EXPECT_EQ(qdbus_cast<QVariantMap>(note[6]).value("desktop-entry").toString(), "quorvendale");

  // The entry showed the run from 0 to its end, and then no progress.
  ASSERT_TRUE(TRig::WaitFor([&] { return !launcher.Updates.empty() && !launcher.Updates.back().Visible; }));
  EXPECT_TRUE(launcher.Updates.front().Visible);
  EXPECT_EQ(launcher.Updates.front().Progress, 0);
  double last = 0;
  for (const auto& update : launcher.Updates) {
    EXPECT_EQ(update.Uri, "application://quorvendale.desktop");
    if (!update.Visible) continue;
    EXPECT_GE(update.Progress, last);
    EXPECT_LE(update.Progress, 1);
    last = update.Progress;
  }
  EXPECT_GT(last, 0.9);  // each file's last report counts it whole

  // The same run with the window active: nothing. A call behind the window's would-be
  // notification on the same connection proves that none was on its way.
  window.activateWindow();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(window.isActiveWindow());
  rig.ConvertAndWait();
  EXPECT_EQ(rig.Caption(), "Quorvendale [Done, 1 of 3 failed]");
  QDBusPendingCall ping = windowBus.asyncCall(QDBusMessage::createMethodCall(
      "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "GetCapabilities"));
  ASSERT_TRUE(TRig::WaitFor([&] { return ping.isFinished(); }));
  EXPECT_EQ(notifications.Pings, 1);
  EXPECT_EQ(notifications.Notes.size(), 1u);
}

// Without anybody to notify, or without a bus at all, a run ends as always and nothing waits.
TEST(DesktopIntegration, NoServiceAndNoBusChangeNothing) {
  TPrivateBus bus;
  if (!bus.Running()) GTEST_SKIP() << "no dbus-daemon (scripts/setup.sh installs it)";
  TRig rig("no_service");
  app::TfrmMain& window = rig.Open();
  rig.Control<QLineEdit>("txtOutput")->setText(QString::fromStdString((rig.Root / "out").string()));
  TOtherWindowActive other;
  for (const bool connected : {true, false}) {
    SCOPED_TRACE(connected);
    QDBusConnection windowBus = connected ? bus.Connect("lonely") : QDBusConnection("no such connection");
    ASSERT_EQ(windowBus.isConnected(), connected);
    window.SetDesktopIntegration(std::make_unique<app::TSessionBusDesktop>(windowBus));
    rig.Add({FixtureQ(fx::kH263Amr)});
    rig.ConvertAndWait();
    EXPECT_EQ(rig.Caption(), "Quorvendale [Done]");
  }
}

TEST(SingleInstance, ArgumentsOfAStart) {
  struct TCase {
    QStringList Arguments;
    app::TStartRequest Request;
    QString Error;
  };
  const QString here = QDir::currentPath();
  const TCase cases[] = {
      {{"a.3gp", "/b/c.3gp"}, {{here + "/a.3gp", "/b/c.3gp"}, "", false}, ""},
      {{"--convert", "--format", "mp4", "x"}, {{here + "/x"}, "mp4", true}, ""},
      {{"--format=mp3", "--", "--convert"}, {{here + "/--convert"}, "mp3", false}, ""},
      {{"--format", "flac", "x"}, {}, "option '--format' needs avi, mp4, mkv or mp3, not 'flac'"},
      {{"--format"}, {}, "option '--format' needs avi, mp4, mkv or mp3"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Arguments.join(' ').toStdString());
    app::TStartRequest request;
    QString error;
    EXPECT_EQ(app::ParseStartArguments(c.Arguments, request, error), c.Error.isEmpty());
    EXPECT_EQ(error, c.Error);
    if (c.Error.isEmpty()) {
      EXPECT_EQ(request, c.Request);
    }
  }

  // The program itself says so and ends, without a display to reach.
  QProcess program;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.remove("QT_QPA_PLATFORM");
  environment.remove("DISPLAY");
  environment.remove("WAYLAND_DISPLAY");
  program.setProcessEnvironment(environment);
  program.start(QV_BIN_DIR "/quorvendale", {"--format", "flac", FixtureQ(fx::kH263Amr)});
  ASSERT_TRUE(program.waitForFinished(30000));
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.exitCode(), 2);
  EXPECT_TRUE(program.readAllStandardError().startsWith(
      "quorvendale: option '--format' needs avi, mp4, mkv or mp3, not 'flac'\n"));
}

// A socket left by a program that crashed takes nothing and does not stop the next one from
// listening; a window that does not answer is not waited for beyond the time given.
TEST(SingleInstance, StaleAndSilentSocketsAndAHandoverInTheProcess) {
  QTemporaryDir runtime;
  ASSERT_TRUE(runtime.isValid());
  const QString path = runtime.filePath("quorvendale.socket");
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    std::copy(name.begin(), name.end(), address.sun_path);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);  // the file stays, nobody listens
  }
  const app::TStartRequest request{{"/videos/a.3gp", "/videos/b"}, "mkv", true};
  EXPECT_EQ(app::HandOverStart(path, request, 5000), app::THandover::NoWindow);
  EXPECT_EQ(app::HandOverStart(runtime.filePath("none.socket"), request, 5000), app::THandover::NoWindow);

  app::TInstanceServer server;
  std::vector<app::TStartRequest> received;
  server.OnRequest = [&](const app::TStartRequest& r) { received.push_back(r); };
  ASSERT_TRUE(server.Listen(path)) << server.Error().toStdString();
  // The sender waits for the answer, which this thread's event loop gives.
  auto sent = std::async(std::launch::async, [&] { return app::HandOverStart(path, request, 20000); });
  ASSERT_TRUE(TRig::WaitFor([&] { return !received.empty(); }));
  EXPECT_EQ(sent.get(), app::THandover::Taken);
  EXPECT_EQ(received, std::vector<app::TStartRequest>{request});

  QLocalServer silent;
  ASSERT_TRUE(silent.listen(runtime.filePath("silent.socket")));
  EXPECT_EQ(app::HandOverStart(silent.fullServerName(), request, 300), app::THandover::NoAnswer);
}

// Later starts of the real program give their files and options to the window under test and end:
// --format alone chooses the format, --convert starts the run (MP4s, decoded), and what comes
// during a run waits for its end.
TEST(SingleInstance, LaterStartsFillTheOpenWindowAndEnd) {
  TRig rig("handover");
  app::TfrmMain& window = rig.Open();
  const fs::path out = rig.Root / "out";
  rig.Control<QLineEdit>("txtOutput")->setText(QString::fromStdString(out.string()));
  QTemporaryDir runtime;  // short: a socket's name has little room
  ASSERT_TRUE(runtime.isValid());
  const QByteArray oldRuntime = qgetenv("XDG_RUNTIME_DIR");
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
  const QString socketPath = app::InstanceSocketPath();
  qputenv("XDG_RUNTIME_DIR", oldRuntime);
  ASSERT_EQ(socketPath, runtime.filePath("quorvendale.socket"));

  app::TInstanceServer server;
  const app::TStartRequest duringRun{{FixtureQ(fx::kVideoOnly)}, "avi", false};
  bool sawRun = false;
  server.OnRequest = [&](const app::TStartRequest& request) { window.ReceiveStartRequest(request); };
  // The run starts once the files handed over are opened: looked for between the event loop's turns.
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (sawRun || !window.Converting()) return;
    sawRun = true;
    window.ReceiveStartRequest(duringRun);
    EXPECT_EQ(window.RowCount(), 2);
  });
  watch.start(0);
  ASSERT_TRUE(server.Listen(socketPath));

  auto start = [&](const QStringList& arguments, const QString& folder) {
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_RUNTIME_DIR", runtime.path());
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("HOME", QString::fromStdString(rig.Env.HomeFolder));
    program.setProcessEnvironment(environment);
    program.setWorkingDirectory(folder);
    program.start(QV_BIN_DIR "/quorvendale", arguments);
    const bool ended = TRig::WaitFor([&] { return program.state() == QProcess::NotRunning; });
    if (!ended) program.kill();
    program.waitForFinished();
    EXPECT_TRUE(ended) << "a second window opened";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
  };

  start({"--format", "mkv", FixtureQ(fx::kH263Amr), FixtureQ(fx::kText)}, QString::fromStdString(rig.Root.string()));
  ASSERT_TRUE(TRig::WaitFor([&] { return window.RowCount() == 1; }));
  EXPECT_EQ(rig.Control<QComboBox>("selFormat")->currentText(), "MKV Video (*.mkv)");
  EXPECT_FALSE(window.Converting());

  // A name relative to the later start's own folder.
  start({"--convert", "--format", "mp4", QString::fromStdString(std::string(fx::kH264Aac))}, QV_FIXTURE_DIR);
  ASSERT_TRUE(TRig::WaitFor([&] { return sawRun; }));
  ASSERT_TRUE(rig.WaitIdle());
  EXPECT_TRUE(media_check::Complete((out / "h263_amr (MP4 Video).mp4").string(), Mp4Of(fx::kH263Amr, 176, 144, 8000)));
  EXPECT_TRUE(media_check::Complete((out / "h264_aac (MP4 Video).mp4").string(), Mp4Of(fx::kH264Aac, 320, 240, 22050)));

  // The files that came during the run make the next list.
  ASSERT_TRUE(TRig::WaitFor([&] { return window.RowCount() == 1 && window.RowText(0, 0) == "video_only.3gp"; }));
  EXPECT_EQ(rig.Control<QComboBox>("selFormat")->currentText(), "AVI Video (*.avi)");
  EXPECT_FALSE(window.Converting());
}

#include "desktop_test.moc"
