/** @brief The blessing for real: polkitd decides, pkexec runs the built installer as root. */
#include "app/core/install/QFPkexecBlesser.h"
#include "app/core/install/QFBlessTolvaneHelper.h"
#include "framework/core/QFPaths.h"
#include "framework/core/propertylists/QFPropertyList.h"
#include "framework/ipc/install/QFTolvaneHelperTools.h"
#include "tests/support/TestText.h"
#include "tests/support/system/bus/PolkitDaemon.h"
#include "tests/support/system/bus/PrivateSystemBus.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// One name for several things: the program in the bundle, the stem of its ".sig", ".socket" and
// ".service" files, and the unit that systemctl is told to enable.
const QString kLabel = QStringLiteral("com.ostrelle.PathmoorHelper");
const QString kBundle = QStringLiteral(PATHMOOR_APP_BUNDLE);

/// polkitd grants root everything whatever the rules say, so only a grant runs here; refusals
/// are the fake authority's part (QFBlessTolvaneHelperTest).
QString rules(const char* verdict) {
    // The verdict is pasted in as a member name, so "YES" becomes `polkit.Result.YES`. Any other
    // action gets NOT_HANDLED, which leaves it to further rules and to the defaults.
    return QStringLiteral("polkit.addRule(function(action, subject) {\n"
                          "    if (action.id == \"%1\") {\n"
                          "        return polkit.Result.%2;\n"
                          "    }\n"
                          "    return polkit.Result.NOT_HANDLED;\n"
                          "});\n")
        .arg(QString::fromLatin1(QFBlessTolvaneHelper::kBlessRight), QString::fromLatin1(verdict));
}

// An Info.plist that does not parse gives an empty map rather than a failure here.
QVariantMap bundleInfo() {
    const auto parsed =
        QFPropertyList::parse(contentOf(kBundle + QStringLiteral("/Contents/Info.plist")));
    return parsed ? parsed.value().toMap() : QVariantMap();
}

// Surrounds the real pkexec and polkitd with replaceable edges: a private bus, a root folder for
// the installed files, and a script in place of systemctl. `SetUp()` prepares the files,
// `startPolkit()` brings up the daemons and writes the pkexec wrapper, and only then can
// `helper()` hand out an object that works.
class QFPkexecBlesserTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_ROOT() << "polkitd and the installer need root";
        if (!PrivateSystemBus::available() || !PolkitDaemon::available() ||
            !QFileInfo(QStringLiteral("/usr/bin/pkexec")).isExecutable()) {
            GTEST_SKIP() << "dbus-daemon, polkitd or pkexec is not installed";
        }
        ASSERT_TRUE(m_folder.isValid());
        ASSERT_TRUE(m_root.installDevelopmentAnchor());
        // The bless action as the package installs it, naming the build's installer.
        QByteArray action = contentOf(QStringLiteral(PATHMOOR_BLESS_POLICY_FILE));
        // pkexec chooses the action by the program path the policy names, so the packaged path has
        // to give way to the one in the build.
        action.replace("/usr/local/lib/RavelockPathmoor.app", kBundle.toUtf8());
        m_actionFile = m_folder.filePath(QStringLiteral("bless.policy"));
        writeFile(m_actionFile, action);
        m_systemctl = m_folder.filePath(QStringLiteral("systemctl"));
        // Stands in for systemctl: appends the arguments of each call as one line and succeeds, so
        // no systemd of the machine is touched and the calls can be compared afterwards.
        writeFile(m_systemctl,
                  QStringLiteral("#!/bin/sh\necho \"$*\" >> '%1'\n").arg(systemctlLog()).toUtf8());
        QFile::setPermissions(m_systemctl, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // pkexec refuses a SHELL that /etc/shells does not list.
        m_shell = qgetenv("SHELL");
        qputenv("SHELL", "/bin/sh");
    }
    void TearDown() override {
        // The daemon goes before the bus it is connected to.
        m_polkit.reset();
        m_bus.reset();
        // Null when `SetUp()` skipped before it saved the value; `TearDown()` runs even then.
        if (!m_shell.isNull()) {
            qputenv("SHELL", m_shell);
        }
    }
    // The order is fixed: polkitd connects to the bus, and the wrapper needs the bus's address.
    void startPolkit(const char* verdict) {
        m_bus = std::make_unique<PrivateSystemBus>();
        ASSERT_TRUE(m_bus->started());
        m_polkit = std::make_unique<PolkitDaemon>(*m_bus, rules(verdict), m_actionFile);
        ASSERT_TRUE(m_polkit->started()) << m_polkit->failure().toStdString();
        // pkexec, being setuid, ignores DBUS_SYSTEM_BUS_ADDRESS and asks the bus at its fixed
        // socket: in a mount namespace of its own, the test's bus is put there.
        const QString busSocket = m_bus->address().mid(int(qstrlen("unix:path=")));
        m_pkexec = m_folder.filePath(QStringLiteral("pkexec-on-test-bus"));
        // The inner shell receives the bus socket as `$0` and the caller's arguments as `$@`, so
        // they reach pkexec unsplit. Private propagation keeps the mounts from the rest of the
        // system. The socket is bound after the tmpfs covers /run, so it has to lie outside /run;
        // the touched file is there because a bind mount needs an existing target. Each step uses
        // exec, so the wrapper's exit status is pkexec's own.
        writeFile(m_pkexec, QStringLiteral("#!/bin/sh\n"
                                           "exec unshare --mount --propagation private sh -c '"
                                           "mount -t tmpfs tmpfs /run && mkdir /run/dbus && "
                                           "touch /run/dbus/system_bus_socket && "
                                           "mount --bind \"$0\" /run/dbus/system_bus_socket && "
                                           "exec /usr/bin/pkexec \"$@\"' '%1' \"$@\"\n")
                                .arg(busSocket)
                                .toUtf8());
        QFile::setPermissions(m_pkexec, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // The file is closed on return, which flushes it, so a script is complete before anyone runs
    // it. The assertion inside requires a void function.
    static void writeFile(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    QString systemctlLog() const { return m_folder.filePath(QStringLiteral("systemctl.log")); }
    // Builds a new object on each call, so a second one judges the installation afresh from disk.
    // Call it after `startPolkit()`, since `m_pkexec` is empty until then.
    QFBlessTolvaneHelper helper() const {
        QFBlessTolvaneHelper::Timing timing;
        timing.interval = std::chrono::milliseconds(20);
        return QFBlessTolvaneHelper(
            kBundle, bundleInfo(),
            std::make_shared<QFPkexecBlesser>(QFPkexecBlesser::Options{m_pkexec, m_systemctl}),
            timing);
    }

    QTemporaryDir m_folder;
    TemporaryRoot m_root;
    QString m_actionFile;
    QString m_systemctl;
    QString m_pkexec;
    QByteArray m_shell;
    std::unique_ptr<PrivateSystemBus> m_bus;
    std::unique_ptr<PolkitDaemon> m_polkit;
};

TEST_F(QFPkexecBlesserTest, InstallsTheHelperItsUnitsAndFilesFromTheBuiltApplication) {
    startPolkit("YES");
    QFBlessTolvaneHelper blessing = helper();
    // The temporary root starts without a helper, so this is a first installation, not an upgrade.
    ASSERT_EQ(blessing.helperNeedsInstallOrUpgrade(), QFBlessTolvaneHelper::kHelperNeedsInstall);
    QFError error;
    ASSERT_TRUE(blessing.blessHelperWithLabel(kLabel, &error, blessing.currentlyInstalled()))
        << error.message.toStdString();

    const QString program = QFPaths::path(QFPaths::Key::HelperProgram);
    const QString ownCopy = kBundle + QStringLiteral("/Contents/Library/LaunchServices/") + kLabel;
    EXPECT_EQ(contentOf(program), contentOf(ownCopy));
    EXPECT_EQ(contentOf(program + QStringLiteral(".sig")),
              contentOf(ownCopy + QStringLiteral(".sig")));
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(program).constData(), &status), 0);
    // The mask drops the file type but keeps setuid, setgid and sticky: a regular file's 0100755
    // becomes 0755, while 04755 would fail.
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(contentOf(QFPaths::path(QFPaths::Key::HelperSocketUnit)),
              contentOf(ownCopy + QStringLiteral(".socket")));
    EXPECT_EQ(contentOf(QFPaths::path(QFPaths::Key::HelperServiceUnit)),
              contentOf(ownCopy + QStringLiteral(".service")));
    EXPECT_TRUE(QFTolvaneHelperTools().helperToolsHaveValidPermissions());
    // The whole log is compared, so an extra call or another order fails. The reload comes first
    // because systemd must read the new unit files before it can enable one; only the socket is
    // enabled, and the service is left to socket activation.
    EXPECT_EQ(QString::fromUtf8(contentOf(systemctlLog())),
              QStringLiteral("daemon-reload\nenable --now -- %1.socket\n").arg(kLabel));
    // What was laid down is what the application ships: the next start finds it current.
    EXPECT_EQ(helper().helperNeedsInstallOrUpgrade(), QFBlessTolvaneHelper::kHelperCurrent);
}

} // namespace
