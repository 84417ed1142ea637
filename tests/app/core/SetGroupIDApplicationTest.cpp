// The application program installed set-group-ID, as its user starts it: with a command line, an
// environment, a session bus and a display of the user's choosing, none of which may load into it
// what the user planted or make it start a program.
#include "app/core/import/ConnectionFileHandoff.h"
#include "tests/app/interface/XSession.h"
#include "tests/support/Eventually.h"
#include "tests/support/system/bus/PrivateSystemBus.h"
#include "tests/support/system/processes/ChildProcess.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <mutex>

namespace {

using namespace std::chrono_literals;

constexpr uid_t kStartingUser = 65534;
// The test's client group: any number serves.
constexpr gid_t kStartedGroup = 61998;
// How long a start may take on a heavily loaded machine; a quiet one takes a fraction of it.
constexpr std::chrono::seconds kStartLimit{60};
// Once the application has read an address that would start a program, the time that program
// gets to leave its mark: it is started within the same call, so a few seconds are ample.
constexpr std::chrono::seconds kMarkLimit{5};

/// Which files directly inside some folders any process opened since the watch began (inotify
/// sees every process's opens, the set-group-ID program's included).
class OpenedFilesWatch {
public:
    explicit OpenedFilesWatch(const QStringList& folders)
        : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        for (const QString& folder : folders) {
            const int watch = ::inotify_add_watch(m_fd, QFile::encodeName(folder).constData(),
                                                  IN_OPEN | IN_ONLYDIR);
            if (watch >= 0) {
                m_folders.insert(watch, folder);
            }
        }
    }
    ~OpenedFilesWatch() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    OpenedFilesWatch(const OpenedFilesWatch&) = delete;
    OpenedFilesWatch& operator=(const OpenedFilesWatch&) = delete;

    bool watching(qsizetype folders) const { return m_fd >= 0 && m_folders.size() == folders; }

    /// The files opened so far, one a line; a folder's own opening (a listing) does not count.
    std::string opened() {
        alignas(inotify_event) char buffer[4096];
        ssize_t length = 0;
        while ((length = ::read(m_fd, buffer, sizeof(buffer))) > 0) {
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && (event->mask & IN_ISDIR) == 0) {
                    m_opened.insert(m_folders.value(event->wd) + QLatin1Char('/') +
                                    QString::fromLocal8Bit(event->name));
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        QStringList names = m_opened.values();
        names.sort();
        return names.join(QLatin1Char('\n')).toStdString();
    }

private:
    int m_fd;
    QHash<int, QString> m_folders;
    QSet<QString> m_opened;
};

/// `value` as a D-Bus address value: every byte outside the optionally escaped set as %XX.
QString busEscaped(const QByteArray& value) {
    QString escaped;
    for (const char c : value) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0 || QByteArray("-_/.\\*").contains(c)) {
            escaped.append(QLatin1Char(c));
        } else {
            escaped.append(
                QLatin1Char('%') +
                QString::number(static_cast<uchar>(c), 16).rightJustified(2, QLatin1Char('0')));
        }
    }
    return escaped;
}

/// A bus address that makes libdbus start a shell which writes `mark`.
QString startingAddress(const QString& mark) {
    return QStringLiteral("unixexec:path=/bin/sh,argv0=sh,argv1=-c,argv2=") +
           busEscaped(QByteArrayLiteral("echo started >") + QFile::encodeName(mark));
}

/// The a11y registry a user can run on their own session bus: says whether accessibility is on
/// and answers its bus address with the one it was given. Calls arrive on the thread it lives in,
/// which must process its events.
class AccessibilityRegistry : public QDBusVirtualObject {
public:
    AccessibilityRegistry(QString address, bool enabled)
        : m_address(std::move(address)), m_enabled(enabled) {}
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        {
            const std::scoped_lock lock(m_lock);
            m_members.append(message.member());
        }
        if (message.member() == QStringLiteral("GetAddress")) {
            connection.send(message.createReply(m_address));
        } else if (message.member() == QStringLiteral("Get")) {
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(m_enabled))));
        } else if (message.member() == QStringLiteral("GetAll")) {
            connection.send(message.createReply(
                QVariant(QVariantMap{{QStringLiteral("IsEnabled"), m_enabled},
                                     {QStringLiteral("ScreenReaderEnabled"), m_enabled}})));
        } else {
            return false;
        }
        return true;
    }
    /// Serves as the registry on `bus`, or as `service` at `path`.
    bool registerOn(QDBusConnection bus, const QString& path = QStringLiteral("/org/a11y/bus"),
                    const QString& service = QStringLiteral("org.a11y.Bus")) {
        return bus.registerVirtualObject(path, this) && bus.registerService(service);
    }
    /// Whether `member` was called.
    bool wasCalled(const QString& member) {
        const std::scoped_lock lock(m_lock);
        return m_members.contains(member);
    }
    /// Whether accessibility's state was asked for (Qt's bridge starts with that).
    bool stateWasRead() {
        const std::scoped_lock lock(m_lock);
        return m_members.contains(QStringLiteral("Get")) ||
               m_members.contains(QStringLiteral("GetAll"));
    }

private:
    const QString m_address;
    const bool m_enabled;
    std::mutex m_lock; // guards m_members
    QStringList m_members;
};

class SetGroupIDApplicationTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_ROOT() << "a set-group-ID copy owned by root, run as another user, needs root";
        ASSERT_TRUE(PrivateSystemBus::available());
        ::chmod(m_folder.path().toLocal8Bit().constData(), 0755);
        // A copy of the bundle, its program set-group-ID as installation leaves it.
        ASSERT_EQ(QProcess::execute(QStringLiteral("/bin/cp"),
                                    {QStringLiteral("-a"), QString::fromLatin1(PATHMOOR_APP_BUNDLE),
                                     file(QStringLiteral("RavelockPathmoor.app"))}),
                  0);
        const QByteArray program =
            file(QStringLiteral("RavelockPathmoor.app/Contents/MacOS/ravelock-pathmoor"))
                .toLocal8Bit();
        ASSERT_EQ(::chown(program.constData(), 0, kStartedGroup), 0);
        ASSERT_EQ(::chmod(program.constData(), 02755), 0);
        m_program = QString::fromLocal8Bit(program);
        // Folders of the user's own, and the places a planted plug-in is looked for.
        for (const char* name :
             {"home", "run", "root", "qt/platforms", "gio", "planted/styles", "planted/generic"}) {
            ASSERT_TRUE(QDir().mkpath(file(QString::fromLatin1(name))));
        }
        const struct {
            const char* library;
            const char* planted;
        } plugIns[] = {
            {PATHMOOR_PLANTED_PLUGIN, "qt/platforms/libplanted.so"},
            {PATHMOOR_PLANTED_PLUGIN, "gio/libplanted.so"},
            {PATHMOOR_PLANTED_PLUGIN, "planted/libplanted.so"},
            {PATHMOOR_PLANTED_THEME_PLUGIN, "planted/libplanted-theme.so"},
            {PATHMOOR_PLANTED_STYLE_PLUGIN, "planted/styles/libplanted-style.so"},
            {PATHMOOR_PLANTED_GENERIC_PLUGIN, "planted/generic/libplanted-generic.so"},
        };
        for (const auto& plugIn : plugIns) {
            ASSERT_TRUE(QFile::copy(QString::fromLatin1(plugIn.library),
                                    file(QString::fromLatin1(plugIn.planted))));
        }
        QFile sheet(file(QStringLiteral("planted/sheet.qss")));
        ASSERT_TRUE(sheet.open(QIODevice::WriteOnly));
        sheet.write("QWidget { color: red; }\n");
        sheet.close();
        ASSERT_EQ(
            QProcess::execute(QStringLiteral("/bin/chown"),
                              {QStringLiteral("-R"), QStringLiteral("%1:%1").arg(kStartingUser),
                               file(QStringLiteral("home")), file(QStringLiteral("run")),
                               file(QStringLiteral("root")), file(QStringLiteral("qt")),
                               file(QStringLiteral("gio")), file(QStringLiteral("planted"))}),
            0);
        ::chmod(file(QStringLiteral("run")).toLocal8Bit().constData(), 0700);
    }

    QString file(const QString& name) const { return m_folder.filePath(name); }

    /// The folders that hold what the user planted.
    QStringList plantedFolders() const {
        QStringList folders;
        for (const char* name :
             {"qt/platforms", "gio", "planted", "planted/styles", "planted/generic"}) {
            folders.append(file(QString::fromLatin1(name)));
        }
        return folders;
    }

    /// The environment a process of the user would start the program with: its folders, the
    /// offscreen platform, the session bus at `busAddress`, and every variable that names a
    /// plug-in or module folder pointing at a planted one.
    QProcessEnvironment userEnvironment(const QString& busAddress) const {
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("HOME"), file(QStringLiteral("home")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), file(QStringLiteral("run")));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
        environment.insert(QStringLiteral("QT_PLUGIN_PATH"), file(QStringLiteral("qt")));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM_PLUGIN_PATH"),
                           file(QStringLiteral("planted")));
        environment.insert(QStringLiteral("GIO_EXTRA_MODULES"), file(QStringLiteral("gio")));
        environment.insert(QStringLiteral("GTK_MODULES"),
                           file(QStringLiteral("gio/libplanted.so")));
        return environment;
    }

    /// Starts the program as the user, with `environment` and `arguments` a process of that user
    /// chose. Its standard error is kept for the test, its output goes to the test's.
    void start(QProcess& application, const QProcessEnvironment& environment,
               const QStringList& arguments = {}) const {
        application.setProcessEnvironment(environment);
        application.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        const pid_t parent = ::getpid();
        application.setChildProcessModifier([parent] {
            if (::setgroups(0, nullptr) != 0 ||
                ::setresgid(kStartingUser, kStartingUser, kStartingUser) != 0 ||
                ::setresuid(kStartingUser, kStartingUser, kStartingUser) != 0 ||
                ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
                ::_exit(127);
            }
        });
        application.start(m_program, arguments);
    }

    /// The planted libraries that were loaded (each marks its loading beside itself), one a line;
    /// their marks are taken away.
    std::string loadedPlugIns() const {
        QStringList loaded;
        for (const QString& folder : plantedFolders()) {
            for (const QString& mark :
                 QDir(folder).entryList({QStringLiteral("*.loaded")}, QDir::Files)) {
                const QString path = folder + QLatin1Char('/') + mark;
                loaded.append(QDir(m_folder.path()).relativeFilePath(path));
                QFile::remove(path);
            }
        }
        return loaded.join(QLatin1Char('\n')).toStdString();
    }

    /// Gives the socket of `bus` to the user, as the user's own bus daemon leaves it.
    static bool giveToUser(const PrivateSystemBus& bus) {
        const QByteArray socket = QFile::encodeName(socketOf(bus));
        return ::chown(socket.constData(), kStartingUser, kStartingUser) == 0;
    }
    static QString socketOf(const PrivateSystemBus& bus) {
        return bus.address().mid(QStringLiteral("unix:path=").size());
    }

    /// Starts the user's own session bus (`m_bus`), its socket the user's.
    void startUsersBus() {
        m_bus = std::make_unique<PrivateSystemBus>(PrivateSystemBus::Kind::Session);
        ASSERT_TRUE(m_bus->started());
        ASSERT_TRUE(giveToUser(*m_bus));
    }
    /// Whether an application holds its name on the user's bus.
    bool registered() const { return m_bus->nameHasOwner(ConnectionFileHandoff::kServiceName); }
    /// Waits until `application` registered on the user's bus or ended.
    bool registersOrEnds(QProcess& application) const {
        return eventually([&] { return registered() || hasEnded(application); }, kStartLimit);
    }
    /// Ends `application` and waits until its name on the user's bus is free again; its standard
    /// error.
    QString endAndRelease(QProcess& application) const {
        const QString errors = end(application);
        EXPECT_TRUE(eventually([&] { return !registered(); }));
        return errors;
    }

    /// Whether `application` has ended (looked at without an event loop, which would tell).
    static bool hasEnded(QProcess& application) {
        return application.state() == QProcess::NotRunning || application.waitForFinished(0);
    }

    /// Kills `application` if it still runs; its standard error.
    static QString end(QProcess& application) {
        if (application.state() != QProcess::NotRunning) {
            application.kill();
            application.waitForFinished(10000);
        }
        return QString::fromLocal8Bit(application.readAllStandardError());
    }

    /// The "Gid:" line of the process's status: real, effective, saved and file-system group.
    static QString groups(qint64 pid) {
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        if (!status.open(QIODevice::ReadOnly)) {
            return {};
        }
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("Gid:")) {
                return QString::fromLatin1(line.mid(4).simplified());
            }
        }
        return {};
    }

    QTemporaryDir m_folder;
    QString m_program;
    std::unique_ptr<PrivateSystemBus> m_bus;
};

// libdbus reads no environment in a set-group-ID process, so it finds no session bus; Qt, GLib
// and the libraries they load still read the variables that name plug-ins and modules.
TEST_F(SetGroupIDApplicationTest, RegistersOnItsSessionBusAndLoadsNoPlantedPlugIn) {
    ASSERT_NO_FATAL_FAILURE(startUsersBus());
    QProcess application;
    start(application, userEnvironment(m_bus->address()));
    ASSERT_TRUE(application.waitForStarted(10000));

    EXPECT_TRUE(registersOrEnds(application));
    EXPECT_TRUE(registered()) << "the application did not register on its session bus";
    // Started set-group-ID: the group is held back as the saved one, for connecting alone.
    EXPECT_EQ(groups(application.processId()),
              QStringLiteral("%1 %1 %2 %1").arg(kStartingUser).arg(kStartedGroup));
    EXPECT_EQ(loadedPlugIns(), "");
    end(application);
}

// Qt takes options from the command line it is given that load plug-ins from a folder the user
// names (and then also look there for styles and generic plug-ins), choose a theme, a style, a
// style sheet or a session: the application hands Qt none of the user's, and refuses what it does
// not know itself, spelt any way Qt would read it.
TEST_F(SetGroupIDApplicationTest, QtOptionsOnItsCommandLineLoadNothingPlanted) {
    ASSERT_NO_FATAL_FAILURE(startUsersBus());
    const QString folder = file(QStringLiteral("planted"));
    const QString sheet = file(QStringLiteral("planted/sheet.qss"));
    const auto s = [](const char* text) { return QString::fromLatin1(text); };
    const struct {
        const char* what;
        QStringList arguments;
        bool refused;
    } cases[] = {
        {"platform plug-in folder",
         {s("-platformpluginpath"), folder, s("-platform"), s("planted")},
         true},
        {"double dashes", {s("--platformpluginpath"), folder, s("--platform"), s("planted")}, true},
        {"platform theme",
         {s("-platformpluginpath"), folder, s("-platformtheme"), s("planted")},
         true},
        {"generic plug-in", {s("-platformpluginpath"), folder, s("-plugin"), s("planted")}, true},
        {"style", {s("-platformpluginpath"), folder, s("-style"), s("planted")}, true},
        {"style=", {s("-platformpluginpath"), folder, s("-style=planted")}, true},
        {"--style=", {s("--platformpluginpath"), folder, s("--style=planted")}, true},
        {"style sheet", {s("-stylesheet"), sheet}, true},
        {"stylesheet=", {s("-stylesheet=") + sheet}, true},
        {"--stylesheet", {s("--stylesheet"), sheet}, true},
        {"session", {s("-session"), s("planted_1")}, true},
        {"--session", {s("--session"), s("planted_1")}, true},
        // Options of the application's own whose values are Qt's options: Qt never sees them.
        {"as option values",
         {s("-helperPid"), s("-platformpluginpath"), folder, s("-helperPid"), s("-platform"),
          s("planted")},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OpenedFilesWatch watch(plantedFolders());
        ASSERT_TRUE(watch.watching(plantedFolders().size()));
        QProcess application;
        start(application, userEnvironment(m_bus->address()), c.arguments);
        ASSERT_TRUE(application.waitForStarted(10000));
        EXPECT_TRUE(registersOrEnds(application));
        if (c.refused) {
            EXPECT_TRUE(hasEnded(application));
            EXPECT_EQ(application.exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(application.exitCode(), 2);
        } else {
            EXPECT_FALSE(hasEnded(application));
        }
        const QString errors = endAndRelease(application);
        if (c.refused) {
            EXPECT_TRUE(errors.contains(QStringLiteral("usage: ravelock-pathmoor")))
                << errors.toStdString();
        }
        EXPECT_EQ(loadedPlugIns(), "");
        EXPECT_EQ(watch.opened(), "");
    }
}

// PATHMOOR_ROOT moves every path of the system (the helper's socket, the signing anchor, the
// helper's files, the settings): a development aid that a set-group-ID start must not honour.
TEST_F(SetGroupIDApplicationTest, DevelopmentVariablesAreIgnored) {
    ASSERT_NO_FATAL_FAILURE(startUsersBus());
    QProcessEnvironment environment = userEnvironment(m_bus->address());
    const QString root = file(QStringLiteral("root"));
    environment.insert(QStringLiteral("PATHMOOR_ROOT"), root);
    QProcess application;
    start(application, environment);
    ASSERT_TRUE(application.waitForStarted(10000));
    // The start copies the vendor presets into the user's settings.
    const QString settings =
        file(QStringLiteral("home/.config/com.ostrelle.OstrellePathmoor.plist"));
    const auto rootIsUsed = [&] {
        return !QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty();
    };
    EXPECT_TRUE(eventually(
        [&] { return QFileInfo::exists(settings) || rootIsUsed() || hasEnded(application); },
        kStartLimit));
    EXPECT_TRUE(QFileInfo::exists(settings));
    EXPECT_FALSE(rootIsUsed()) << "the application made files under PATHMOOR_ROOT";
    end(application);
}

// QT_QPA_PLATFORM may carry the platform plug-in's options: "vnc:port=N" serves the application's
// windows to anyone on the network, "offscreen:configfile=F" reads a file the user chose.
TEST_F(SetGroupIDApplicationTest, APlatformChoiceWithOptionsIsDropped) {
    ASSERT_NO_FATAL_FAILURE(startUsersBus());
    // A port nothing listens on, found by listening on it briefly.
    quint16 port = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        port = probe.serverPort();
    }
    const QString configuration = file(QStringLiteral("planted/screens.json"));
    QFile screens(configuration);
    ASSERT_TRUE(screens.open(QIODevice::WriteOnly));
    screens.write("{ \"screens\": [ { \"name\": \"planted\", \"x\": 0, \"y\": 0, \"width\": 640, "
                  "\"height\": 480 } ] }\n");
    screens.close();
    const auto served = [port] {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        return socket.waitForConnected(1000);
    };
    const struct {
        QString platform;
    } cases[] = {
        {QStringLiteral("vnc:port=%1").arg(port)},
        {QStringLiteral("offscreen:configfile=") + configuration},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.platform.toStdString());
        OpenedFilesWatch watch(plantedFolders());
        ASSERT_TRUE(watch.watching(plantedFolders().size()));
        QProcessEnvironment environment = userEnvironment(m_bus->address());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), c.platform);
        QProcess application;
        start(application, environment);
        ASSERT_TRUE(application.waitForStarted(10000));
        // Without a display the default platform cannot start: the application ends, or runs on
        // whatever it was given.
        EXPECT_TRUE(registersOrEnds(application));
        EXPECT_FALSE(served()) << "the application serves its windows on port " << port;
        EXPECT_EQ(watch.opened(), "");
        endAndRelease(application);
    }
}

// libdbus starts the program a "unixexec:" address names and connects over TCP to a "tcp:" one;
// the application reaches its session bus only at a socket of the user's, here the one in the
// user's runtime folder.
TEST_F(SetGroupIDApplicationTest, OnlyASocketOfTheUsersOwnIsItsSessionBus) {
    ASSERT_NO_FATAL_FAILURE(startUsersBus());
    ASSERT_EQ(::link(QFile::encodeName(socketOf(*m_bus)).constData(),
                     QFile::encodeName(file(QStringLiteral("run/bus"))).constData()),
              0);
    PrivateSystemBus othersBus(PrivateSystemBus::Kind::Session);
    ASSERT_TRUE(othersBus.started());
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
    const QString mark = file(QStringLiteral("home/started-by-the-bus-address"));
    const struct {
        const char* what;
        QString address;
    } cases[] = {
        {"a program", startingAddress(mark)},
        {"TCP", QStringLiteral("tcp:host=127.0.0.1,port=%1").arg(listener.serverPort())},
        {"another user's socket", othersBus.address()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QProcess application;
        start(application, userEnvironment(c.address));
        ASSERT_TRUE(application.waitForStarted(10000));
        const auto reachedElsewhere = [&] {
            return QFileInfo::exists(mark) || listener.waitForNewConnection(0) ||
                   othersBus.nameHasOwner(ConnectionFileHandoff::kServiceName);
        };
        EXPECT_TRUE(
            eventually([&] { return registered() || reachedElsewhere() || hasEnded(application); },
                       kStartLimit));
        EXPECT_TRUE(registered()) << "the application did not register on the user's own bus";
        EXPECT_FALSE(reachedElsewhere());
        endAndRelease(application);
        QFile::remove(mark);
    }
}

// Qt's accessibility bridge connects to the bus address that the display's root window announces
// (AT_SPI_BUS, which any client of the display may set) and to the one the a11y registry on the
// session bus answers: either may name a program to start. It reads accessibility's state from
// the registry first, then the display's address in the same call; only with accessibility on
// does it ask the registry for its address. An accessibility bus at a socket of the user's own
// still serves the bridge: it announces the application to the bus's registry there.
TEST_F(SetGroupIDApplicationTest, NothingTheDisplayOrItsBusAnnouncesStartsAProgram) {
    if (const auto missing =
            xsession::missingTool({QStringLiteral("Xvfb"), QStringLiteral("openbox"),
                                   QStringLiteral("xdotool"), QStringLiteral("xprop")})) {
        GTEST_SKIP() << missing->toStdString() << " is not installed";
    }
    QProcessEnvironment session = QProcessEnvironment::systemEnvironment();
    xsession::XSession display(session);
    ASSERT_TRUE(display.start()) << display.serverErrors().toStdString();
    const auto announce = [&](const QString& address) {
        QProcess xprop;
        xprop.setProcessEnvironment(session);
        xprop.start(QStringLiteral("xprop"),
                    address.isEmpty()
                        ? QStringList{QStringLiteral("-root"), QStringLiteral("-remove"),
                                      QStringLiteral("AT_SPI_BUS")}
                        : QStringList{QStringLiteral("-root"), QStringLiteral("-f"),
                                      QStringLiteral("AT_SPI_BUS"), QStringLiteral("8s"),
                                      QStringLiteral("-set"), QStringLiteral("AT_SPI_BUS"),
                                      address});
        return xprop.waitForFinished(10000) && xprop.exitCode() == 0;
    };
    ASSERT_NO_FATAL_FAILURE(startUsersBus());
    QProcessEnvironment environment = userEnvironment(m_bus->address());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("DISPLAY"), session.value(QStringLiteral("DISPLAY")));

    // The user's own accessibility bus, and the registry of accessible applications on it.
    PrivateSystemBus accessibilityBus(PrivateSystemBus::Kind::Session);
    ASSERT_TRUE(accessibilityBus.started());
    ASSERT_TRUE(giveToUser(accessibilityBus));
    AccessibilityRegistry applications(QString(), true);
    QDBusConnection applicationsBus =
        QDBusConnection::connectToBus(accessibilityBus.address(), QStringLiteral("a11y-apps"));
    ASSERT_TRUE(applications.registerOn(applicationsBus,
                                        QStringLiteral("/org/a11y/atspi/accessible/root"),
                                        QStringLiteral("org.a11y.atspi.Registry")));

    const QString mark = file(QStringLiteral("home/started-for-accessibility"));
    const struct {
        const char* what;
        bool announcedByTheDisplay;
        bool registryEnabled;
        bool usersOwnBus;
    } cases[] = {
        {"the display's root window", true, false, false},
        {"the registry on the session bus", false, true, false},
        {"the user's own accessibility bus", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(announce(c.announcedByTheDisplay ? startingAddress(mark) : QString()));
        AccessibilityRegistry registry(
            c.usersOwnBus ? accessibilityBus.address() : startingAddress(mark), c.registryEnabled);
        QDBusConnection registryBus =
            QDBusConnection::connectToBus(m_bus->address(), QStringLiteral("a11y-registry"));
        ASSERT_TRUE(registry.registerOn(registryBus));
        QProcess application;
        start(application, environment);
        ASSERT_TRUE(application.waitForStarted(10000));
        EXPECT_TRUE(eventually(
            [&] {
                // The registry answers on the test's main thread.
                QCoreApplication::processEvents();
                return registry.stateWasRead() || hasEnded(application);
            },
            kStartLimit))
            << "the accessibility bridge never started";
        EXPECT_FALSE(eventually(
            [&] {
                QCoreApplication::processEvents();
                return QFileInfo::exists(mark);
            },
            kMarkLimit))
            << "the accessibility bridge started a program";
        if (c.usersOwnBus) {
            EXPECT_TRUE(eventually(
                [&] {
                    QCoreApplication::processEvents();
                    return applications.wasCalled(QStringLiteral("Embed"));
                },
                kStartLimit))
                << "the application was not announced on its accessibility bus";
        }
        EXPECT_FALSE(hasEnded(application));
        end(application);
        QFile::remove(mark);
        registryBus.unregisterObject(QStringLiteral("/org/a11y/bus"));
        registryBus.unregisterService(QStringLiteral("org.a11y.Bus"));
        QDBusConnection::disconnectFromBus(QStringLiteral("a11y-registry"));
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("a11y-apps"));
}

} // namespace
