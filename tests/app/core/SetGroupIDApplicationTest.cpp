// The application program installed set-group-ID, as its user starts it.
#include "app/core/import/ConnectionFileHandoff.h"
#include "tests/support/Eventually.h"
#include "tests/support/system/ChildProcess.h"
#include "tests/support/system/PrivateSystemBus.h"
#include "tests/support/system/RequireRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

namespace {

using namespace std::chrono_literals;

constexpr uid_t kStartingUser = 65534;
// The test's client group: any number serves.
constexpr gid_t kStartedGroup = 61998;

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
        for (const char* name : {"home", "run", "qt/platforms", "gio"}) {
            ASSERT_TRUE(QDir().mkpath(file(QString::fromLatin1(name))));
        }
        for (const char* name : {"home", "run", "qt/platforms", "gio"}) {
            ASSERT_EQ(::chown(file(QString::fromLatin1(name)).toLocal8Bit().constData(),
                              kStartingUser, kStartingUser),
                      0);
        }
        ::chmod(file(QStringLiteral("run")).toLocal8Bit().constData(), 0700);
        for (const QString& planted : {file(QStringLiteral("qt/platforms/libplanted.so")),
                                       file(QStringLiteral("gio/libplanted.so"))}) {
            ASSERT_TRUE(QFile::copy(QString::fromLatin1(PATHMOOR_PLANTED_PLUGIN), planted));
        }
    }

    QString file(const QString& name) const { return m_folder.filePath(name); }

    /// Starts the program as the user, with an environment a process of that user chose.
    void start(QProcess& application, const QString& busAddress) {
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("HOME"), file(QStringLiteral("home")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), file(QStringLiteral("run")));
        environment.insert(QStringLiteral("PATHMOOR_ROOT"), file(QStringLiteral("home")));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
        environment.insert(QStringLiteral("QT_PLUGIN_PATH"), file(QStringLiteral("qt")));
        environment.insert(QStringLiteral("GIO_EXTRA_MODULES"), file(QStringLiteral("gio")));
        environment.insert(QStringLiteral("GTK_MODULES"),
                           file(QStringLiteral("gio/libplanted.so")));
        application.setProcessEnvironment(environment);
        application.setProcessChannelMode(QProcess::ForwardedChannels);
        const pid_t parent = ::getpid();
        application.setChildProcessModifier([parent] {
            if (::setgroups(0, nullptr) != 0 ||
                ::setresgid(kStartingUser, kStartingUser, kStartingUser) != 0 ||
                ::setresuid(kStartingUser, kStartingUser, kStartingUser) != 0 ||
                ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
                ::_exit(127);
            }
        });
        application.start(m_program, {});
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
};

// libdbus reads no environment in a set-group-ID process, so it finds no session bus; Qt, GLib
// and the libraries they load still read the variables that name plug-ins and modules.
TEST_F(SetGroupIDApplicationTest, RegistersOnItsSessionBusAndLoadsNoPlantedPlugIn) {
    PrivateSystemBus bus(PrivateSystemBus::Kind::Session);
    ASSERT_TRUE(bus.started());
    QProcess application;
    start(application, bus.address());
    ASSERT_TRUE(application.waitForStarted(10000));

    EXPECT_TRUE(eventually(
        [&] {
            return bus.nameHasOwner(ConnectionFileHandoff::kServiceName) ||
                   application.state() != QProcess::Running;
        },
        60s));
    EXPECT_TRUE(bus.nameHasOwner(ConnectionFileHandoff::kServiceName))
        << "the application did not register on its session bus";
    // Started set-group-ID: the group is held back as the saved one, for connecting alone.
    EXPECT_EQ(groups(application.processId()),
              QStringLiteral("%1 %1 %2 %1").arg(kStartingUser).arg(kStartedGroup));
    for (const char* folder : {"qt/platforms", "gio"}) {
        EXPECT_FALSE(
            QFileInfo::exists(file(QString::fromLatin1(folder)) + QStringLiteral("/loaded")))
            << "the plug-in planted in " << folder << " was loaded";
    }
    application.kill();
    application.waitForFinished(10000);
}

} // namespace
