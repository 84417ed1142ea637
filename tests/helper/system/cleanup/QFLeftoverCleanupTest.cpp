// What a "crashed" helper left is removed at the next start; what belongs to others stays.
#include "helper/system/cleanup/QFLeftoverCleanup.h"

#include "framework/core/QFFileDescriptor.h"
#include "framework/core/QFLog.h"
#include "framework/core/QFPaths.h"
#include "framework/core/propertylists/QFPropertyList.h"
#include "framework/platform/netlink/QFLinkTable.h"
#include "framework/platform/netlink/QFNetworkTools.h"
#include "framework/platform/netlink/QFTunDevice.h"
#include "framework/platform/store/QFDynamicStore.h"
#include "framework/platform/store/QFNetworkPreferences.h"
#include "helper/ostrelle/QFOstrelleRoutes.h"
#include "helper/system/changes/QFHelperChangeRecord.h"
#include "tests/support/Eventually.h"
#include "tests/support/fakes/RecordingResolverBackend.h"
#include "tests/support/net/ScratchNamespaces.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <mutex>

namespace {

using namespace std::chrono_literals;

// The service's name ends in its interface, utun10; the DNS test expects exactly that tail to be
// handed to the resolver for reverting.
const QString kOwn = QStringLiteral("com.quillfen.Tolvane.utun10");

// Each test plants leftovers, runs one clean-up step through cleanup() and then checks both the
// system and the captured log. The resolver and the DNS flush are replaced by a recorder and a
// counter, so a test can tell how often the clean-up called them.
class QFLeftoverCleanupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sink holds a pointer to this fixture, so TearDown has to take it out again before
        // the members it writes to are destroyed.
        QFLog::setSink([this](QFLog::Level, const QString& subsystem, const QString& text) {
            std::scoped_lock lock(m_logLock);
            m_log.append(subsystem + QStringLiteral(": ") + text);
        });
    }
    void TearDown() override { QFLog::setSink({}); }

    // The options are filled in anew at each call, so a test that changes m_openVPNAccount must do
    // so before it calls cleanup(). The flush callback points back into the fixture, so the
    // returned object must not outlive the test.
    QFLeftoverCleanup cleanup() {
        QFLeftoverCleanup::Options options;
        options.resolver = m_resolver;
        options.flushDNS = [this] { ++m_flushes; };
        options.openVPNAccount = m_openVPNAccount;
        return QFLeftoverCleanup(options);
    }
    // The list is copied under the lock, so callers can filter and count it while other threads go
    // on logging.
    QStringList log() const {
        std::scoped_lock lock(m_logLock);
        return m_log;
    }
    QStringList logLinesContaining(const QString& text) const { return log().filter(text); }
    // An ASSERT inside this helper returns from the helper alone: a failed write marks the test as
    // failed, but the test's own body runs on.
    void set(const QString& key, const QVariant& value) {
        ASSERT_TRUE(m_store.setValue(key, value).ok());
    }

    // Members are built in this order and destroyed in reverse, so the temporary root stands
    // before the store is made and is still there when the store goes.
    TemporaryRoot m_root;
    QFDynamicStore m_store{QStringLiteral("test")};
    std::shared_ptr<RecordingResolverBackend> m_resolver =
        std::make_shared<RecordingResolverBackend>();
    int m_flushes = 0;
    QString m_openVPNAccount = QStringLiteral("_tolvane");
    mutable std::mutex m_logLock; // guards m_log
    QStringList m_log;
};

TEST_F(QFLeftoverCleanupTest, OwnServiceKeysGoWithTheirPlaceInTheServiceOrder) {
    const QStringList own = {
        QStringLiteral("Setup:/Network/Service/%1").arg(kOwn),
        QStringLiteral("Setup:/Network/Service/%1/Interface").arg(kOwn),
        QStringLiteral("Setup:/Network/Service/%1/DNS").arg(kOwn),
        QStringLiteral("State:/Network/Service/%1/IPv4").arg(kOwn),
        QStringLiteral("State:/Network/Service/%1/DNS").arg(kOwn),
    };
    // The last of these shares the "com.quillfen." beginning with the helper's own service, so
    // matching on that much alone would take away another program's key.
    const QStringList others = {
        QStringLiteral("Setup:/Network/Service/4F1A/DNS"),
        QStringLiteral("State:/Network/Service/4F1A/IPv4"),
        QStringLiteral("State:/Network/Service/com.quillfen.Other.utun3/DNS"),
    };
    // Own and foreign keys get the same value, which leaves the key as the only thing that can
    // tell them apart.
    for (const QString& key : own + others) {
        set(key, QVariantMap{{QStringLiteral("ServerAddresses"),
                              QStringList{QStringLiteral("10.0.0.53")}}});
    }
    set(QStringLiteral("Setup:/Network/Global/IPv4"),
        QVariantMap{{QStringLiteral("ServiceOrder"), QStringList{kOwn, QStringLiteral("4F1A")}},
                    {QStringLiteral("Other"), 7}});

    cleanup().cleanupDNS();

    for (const QString& key : own) {
        EXPECT_FALSE(m_store.value(key).isValid()) << qPrintable(key);
    }
    for (const QString& key : others) {
        EXPECT_TRUE(m_store.value(key).isValid()) << qPrintable(key);
    }
    // ServiceOrder shares its dictionary with unrelated settings. The clean-up has to take one
    // entry out of the list and write the rest back: {kOwn, 4F1A} becomes {4F1A}, and Other keeps
    // its 7.
    const QVariantMap global = m_store.value(QStringLiteral("Setup:/Network/Global/IPv4")).toMap();
    EXPECT_EQ(global.value(QStringLiteral("ServiceOrder")).toStringList(),
              QStringList{QStringLiteral("4F1A")});
    EXPECT_EQ(global.value(QStringLiteral("Other")), QVariant(7)) << "the other settings stay";
    // Five keys and an order entry went, yet the flush and the log line come once for the whole
    // clean-up, not once per key.
    EXPECT_EQ(m_flushes, 1);
    EXPECT_EQ(logLinesContaining(QStringLiteral("Leftover Tolvane DNS settings cleaned up")).size(),
              1);
    EXPECT_EQ(m_resolver->calls(), 1) << "the resolver follows the cleaned store";
    EXPECT_EQ(m_resolver->reverted(), QStringList{QStringLiteral("utun10")});
}

// The one key here is foreign and holds an empty dictionary. An empty map is still a valid
// QVariant, so the last check tells a key that was kept from one that was removed.
TEST_F(QFLeftoverCleanupTest, NothingLeftMeansNoFlushAndNoLogLine) {
    set(QStringLiteral("Setup:/Network/Service/4F1A/DNS"), QVariantMap{});
    cleanup().cleanupDNS();
    EXPECT_EQ(m_flushes, 0);
    EXPECT_TRUE(logLinesContaining(QStringLiteral("Leftover")).isEmpty());
    EXPECT_TRUE(m_store.value(QStringLiteral("Setup:/Network/Service/4F1A/DNS")).isValid());
}

TEST_F(QFLeftoverCleanupTest, StaleServiceLinksAreUnlinkedAndValidOnesStay) {
    // The set names three services, of which NetworkServices below knows only LIVE. GONE is stale
    // both as a service link and in the order, ORDERONLY in the order alone, so the clean-up must
    // look in both places and not just follow the links.
    const QVariantMap set{
        {QStringLiteral("Network"),
         QVariantMap{
             {QStringLiteral("Service"), QVariantMap{{QStringLiteral("LIVE"), QVariantMap{}},
                                                     {QStringLiteral("GONE"), QVariantMap{}}}},
             {QStringLiteral("Global"),
              QVariantMap{{QStringLiteral("IPv4"),
                           QVariantMap{{QStringLiteral("ServiceOrder"),
                                        QStringList{QStringLiteral("GONE"), QStringLiteral("LIVE"),
                                                    QStringLiteral("ORDERONLY")}}}}}}}}};
    QFNetworkPreferences preferences(QStringLiteral("test"));
    preferences.setValue(QStringLiteral("NetworkServices"),
                         QVariantMap{{QStringLiteral("LIVE"), QVariantMap{}}});
    preferences.setValue(QStringLiteral("Sets"), QVariantMap{{QStringLiteral("S1"), set}});
    // cleanup() is not given this object, so the stale set has to be committed before the clean-up
    // can find it.
    ASSERT_TRUE(preferences.commitChanges().ok());

    cleanup().cleanupVirtualEthernetInterfaces();

    // A new object reads what is stored now, where `preferences` was filled before the clean-up
    // ran.
    const QFNetworkPreferences after(QStringLiteral("test"));
    const QVariantMap network = after.value(QStringLiteral("Sets"))
                                    .toMap()
                                    .value(QStringLiteral("S1"))
                                    .toMap()
                                    .value(QStringLiteral("Network"))
                                    .toMap();
    EXPECT_EQ(network.value(QStringLiteral("Service")).toMap().keys(),
              QStringList{QStringLiteral("LIVE")});
    EXPECT_EQ(network.value(QStringLiteral("Global"))
                  .toMap()
                  .value(QStringLiteral("IPv4"))
                  .toMap()
                  .value(QStringLiteral("ServiceOrder"))
                  .toStringList(),
              QStringList{QStringLiteral("LIVE")});
    const QStringList lines =
        logLinesContaining(QStringLiteral("Leftover invalid service link cleaned up: "));
    // GONE stood in two places but is reported once; ORDERONLY makes the second line.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(": GONE")));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(": ORDERONLY")));

    // A store without stale links is left exactly as it is.
    QFile file(QFNetworkPreferences::path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The content is read before the file is opened for writing, because WriteOnly empties it.
    const QByteArray clean = file.readAll();
    file.close();
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The same values go back in the binary format. A clean-up that committed without need and
    // wrote another format would then change the bytes even though no value changed, and the
    // comparison below would catch it.
    const QByteArray binary = QFPropertyList::serialize(QFPropertyList::parse(clean).value(),
                                                        QFPropertyList::Format::Binary)
                                  .value();
    file.write(binary);
    file.close();
    cleanup().cleanupVirtualEthernetInterfaces();
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), binary) << "not committed";
}

TEST_F(QFLeftoverCleanupTest, RecordedRoutesThatOutlivedTheirRunAreTakenAway) {
    REQUIRE_ROOT() << "needs root for a network namespace";
    ASSERT_TRUE(runInScratchNamespaces(false, [&] {
        ASSERT_EQ(runShell(QStringLiteral(
                      "ip link set lo up && ip link add pmcr0 type veth peer name pmcr1 && "
                      "ip link set pmcr1 up && ip link set pmcr0 up && ip addr add 10.77.0.1/24 "
                      "dev pmcr0 "
                      "&& ip route add 10.88.0.0/24 via 10.77.0.9")),
                  0);
        {
            // A run that adds its routes and dies before taking them down.
            QFOstrelleRoutes routes;
            ASSERT_TRUE(routes.addIPv4Route(
                QFIPNetwork(QStringLiteral("10.66.0.5"), QStringLiteral("255.255.255.255")),
                QFIPAddress(QStringLiteral("10.77.0.9"))));
            ASSERT_TRUE(routes.addIPv4Route(
                QFIPNetwork(QStringLiteral("10.66.1.0"), QStringLiteral("255.255.255.0")),
                QFIPAddress(QStringLiteral("10.77.0.9"))));
        }
        // The routes object has gone out of scope without takeDown(), and its end neither cleared
        // the record nor deleted the routes. Both are checked here, since the clean-up would
        // otherwise have nothing to do and the checks after it would pass for the wrong reason.
        ASSERT_EQ(QFHelperChangeRecord::routes().size(), 2);
        ASSERT_EQ(runShell(QStringLiteral("ip route show 10.66.0.5 | grep -q via")), 0);

        cleanup().cleanupRoutes();

        // grep -q gives 0 only when it finds a line, so a result other than 0 means that the route
        // is gone.
        EXPECT_NE(runShell(QStringLiteral("ip route show 10.66.0.5 | grep -q via")), 0);
        EXPECT_NE(runShell(QStringLiteral("ip route show 10.66.1.0/24 | grep -q via")), 0);
        EXPECT_EQ(runShell(QStringLiteral("ip route show 10.88.0.0/24 | grep -q via")), 0)
            << "a route the helper never added stays";
        EXPECT_TRUE(QFHelperChangeRecord::routes().isEmpty());
        EXPECT_EQ(logLinesContaining(QStringLiteral("Leftover Tolvane route cleaned up")).size(),
                  2);
    }));
}

TEST_F(QFLeftoverCleanupTest, RoutesOnRecordOutliveABootThatKeptThemInItsNamespace) {
    REQUIRE_ROOT() << "needs root for a network namespace";
    ASSERT_TRUE(runInScratchNamespaces(false, [&] {
        // A run whose tunnel route had its blackhole twin, and then the power went: the tunnel's
        // route went with its device, the twin, bound to none, stays.
        const auto twin = [](const char* verb) {
            // The commands to add and to delete differ in the verb alone. Network, kind and metric
            // are the same in both, so the recorded deletion fits exactly the route that was
            // added.
            return QStringList{QStringLiteral("-n"),           QString::fromLatin1(verb),
                               QStringLiteral("-inet"),        QStringLiteral("-net"),
                               QStringLiteral("10.66.1.0/24"), QStringLiteral("-blackhole"),
                               QStringLiteral("-metric"),      QStringLiteral("2000000009")};
        };
        // addRoute is given both commands: the first puts the twin in the table, which the next
        // line checks, and the second is what a later clean-up needs to take it away.
        ASSERT_TRUE(QFHelperChangeRecord::addRoute(twin("add"), twin("delete")));
        ASSERT_EQ(runShell(QStringLiteral("ip route show 10.66.1.0/24 | grep -q blackhole")), 0);
        // The boot empties /run; a container's or a kept namespace's routes are still there.
        ASSERT_TRUE(QDir(QFPaths::path(QFPaths::Key::HelperRuntimeFolder)).removeRecursively());

        // With the runtime folder gone, the clean-up can find the twin only if its record is also
        // kept somewhere that a boot does not empty.
        cleanup().cleanupRoutes();

        EXPECT_NE(runShell(QStringLiteral("ip route show 10.66.1.0/24 | grep -q blackhole")), 0)
            << "the twin outlived the record";
        EXPECT_TRUE(QFHelperChangeRecord::routes().isEmpty());
    }));
}

TEST_F(QFLeftoverCleanupTest, RoutesTakenDownInTimeLeaveNothingOnRecord) {
    REQUIRE_ROOT() << "needs root for a network namespace";
    ASSERT_TRUE(runInScratchNamespaces(false, [&] {
        ASSERT_EQ(runShell(QStringLiteral("ip link add pmcr0 type veth peer name pmcr1 && "
                                          "ip link set pmcr1 up && ip link set pmcr0 up "
                                          "&& ip addr add 10.77.0.1/24 dev pmcr0")),
                  0);
        QFOstrelleRoutes routes;
        ASSERT_TRUE(routes.addIPv4Route(
            QFIPNetwork(QStringLiteral("10.66.0.5"), QStringLiteral("255.255.255.255")),
            QFIPAddress(QStringLiteral("10.77.0.9"))));
        EXPECT_FALSE(routes.addIPv4Route(
            QFIPNetwork(QStringLiteral("10.66.0.6"), QStringLiteral("255.255.255.255")),
            QFIPAddress(QStringLiteral("10.99.0.9"))))
            << "no way to that gateway";
        EXPECT_EQ(QFHelperChangeRecord::routes().size(), 1) << "a failed addition is not kept";
        // This is the orderly end of a run, in contrast to the test above where the object just
        // goes out of scope: takeDown() clears the record along with the routes, so a later start
        // finds nothing to clean up.
        routes.markUp();
        routes.takeDown();
        EXPECT_TRUE(QFHelperChangeRecord::routes().isEmpty());
    }));
}

TEST_F(QFLeftoverCleanupTest, MarkedFakeEthernetPairsAreDestroyedAndOthersStay) {
    REQUIRE_ROOT() << "needs root for a network namespace";
    ASSERT_TRUE(runInScratchNamespaces(false, [&] {
        // The three pairs differ only in their marks: the first is the helper's, the second
        // someone else's and the third has none. The name alone must not be enough to have a pair
        // destroyed.
        ASSERT_EQ(runShell(QStringLiteral("ip link add feth20 type veth peer name feth1020 && "
                                          "ip link add feth21 type veth peer name feth1021 && "
                                          "ip link add feth22 type veth peer name feth1022")),
                  0);
        // The mark is a store entry under the interface's name, so it does not go away with the
        // interface by itself; the clean-up has to remove it too.
        const auto mark = [&](const QString& name, const QString& owner) {
            set(QStringLiteral("State:/Network/Interface/%1/VPN").arg(name),
                QVariantMap{{QStringLiteral("Owner"), owner}});
        };
        mark(QStringLiteral("feth20"), QStringLiteral("Tolvane"));
        mark(QStringLiteral("feth1020"), QStringLiteral("Tolvane"));
        mark(QStringLiteral("feth21"), QStringLiteral("Someone else"));

        cleanup().cleanupFethInterfaces();

        // An index of 0 means that no interface has the name, as the kernel numbers its links from
        // 1.
        EXPECT_EQ(QFLinkTable::indexOfName(QStringLiteral("feth20")), 0);
        EXPECT_EQ(QFLinkTable::indexOfName(QStringLiteral("feth1020")), 0);
        EXPECT_NE(QFLinkTable::indexOfName(QStringLiteral("feth21")), 0);
        EXPECT_NE(QFLinkTable::indexOfName(QStringLiteral("feth22")), 0) << "unmarked";
        EXPECT_FALSE(
            m_store.value(QStringLiteral("State:/Network/Interface/feth20/VPN")).isValid());
        EXPECT_TRUE(m_store.value(QStringLiteral("State:/Network/Interface/feth21/VPN")).isValid());
        // Deleting one end of a veth pair makes the kernel delete the other. Both ends were
        // marked, though, and each is still expected to have its own log line.
        EXPECT_EQ(logLinesContaining(
                      QStringLiteral("Leftover Tolvane Fake Ethernet interface cleaned up"))
                      .size(),
                  2);
    }));
}

// A stand-in for the OpenVPN program: a copy of sleep, run as `uid`, pinned to the test's life.
class StandIn {
public:
    /// `held`, when given, is a descriptor the stand-in holds open (as its descriptor 77, clear
    /// of the ones QProcess sets up and closes in the child).
    StandIn(const QString& program, uid_t uid, const QString& workingFolder = QString(),
            int held = -1) {
        m_process.setProgram(program);
        // With an empty folder QProcess leaves the child in the test's own working directory,
        // which is no connection folder.
        m_process.setWorkingDirectory(workingFolder);
        m_process.setArguments({QStringLiteral("300")});
        // This runs in the child between fork and exec, so it sticks to plain system calls and
        // leaves with _exit. The group is changed before the user, since a process that has given
        // up root may no longer change its group. dup2 also makes a copy without close-on-exec, so
        // descriptor 77 survives the exec even when the original was opened with O_CLOEXEC.
        m_process.setChildProcessModifier([uid, held] {
            // The parent-death signal is cleared by a change of user, so it is set after it.
            if ((held >= 0 && ::dup2(held, 77) != 77) || ::setgid(uid == 0 ? 0 : 65534) != 0 ||
                ::setuid(uid) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
                ::_exit(127);
            }
        });
        m_process.start();
        m_process.waitForStarted();
    }
    ~StandIn() {
        m_process.kill();
        m_process.waitForFinished();
    }
    bool running() const { return m_process.state() == QProcess::Running; }
    // No event loop runs here, so QProcess learns of the child's end only inside waitForFinished.
    // Each round gives it 10 ms, for up to 5 s in all.
    bool killed() {
        return eventually(
            [&] {
                m_process.waitForFinished(10);
                return m_process.state() == QProcess::NotRunning;
            },
            5s);
    }

private:
    QProcess m_process;
};

TEST_F(QFLeftoverCleanupTest, OpenVPNProcessesAreFoundByProgramAndAccountNotByName) {
    REQUIRE_ROOT() << "needs root to run processes as other users";
    // The stand-ins run as "nobody" (the OpenVPN account need not exist on this host); the
    // folders on their way must let that user in.
    m_openVPNAccount = QStringLiteral("nobody");
    ::chmod(m_root.path().toLocal8Bit().constData(), 0755);
    const QString folder = QFPaths::path(QFPaths::Key::HelperFilesFolder);
    const QString elsewhere = m_root.file(QStringLiteral("elsewhere"));
    for (const QString& path : {folder, elsewhere}) {
        ASSERT_TRUE(QDir().mkpath(path));
        // Both folders get the same file names, so a program in `elsewhere` differs from the
        // helper's in its path alone.
        runShell(QStringLiteral("chmod -R a+rx '%1' && cp /bin/sleep '%1/tolvane_openvpn' && "
                                "cp /bin/sleep '%1/tolvane_openvpn_2_4'")
                     .arg(path));
    }
    // The distribution's openvpn, which the helper runs when the folder holds none.
    const QString distribution = m_root.file(QStringLiteral("usr/sbin"));
    ASSERT_TRUE(QDir().mkpath(distribution));
    runShell(QStringLiteral("cp /bin/sleep '%1/openvpn' && chmod -R a+rx '%2/usr'")
                 .arg(distribution, m_root.path()));
    // Every folder from the helper's up to the temporary root must let "nobody" pass, or the exec
    // would fail. The root itself got its mode above, so the loop ends there.
    for (QString path = folder; path != m_root.path(); path = QFileInfo(path).path()) {
        ::chmod(path.toLocal8Bit().constData(), 0755);
    }

    // A connection folder of the helper's (in the temporary folder) that an older helper's
    // program, run as root, works in; and another folder, not one of the helper's.
    QTemporaryDir connection(QDir::tempPath() + QStringLiteral("/connection.XXXXXX"));
    // The default name does not start with "connection.", which sets this folder apart from the
    // helper's although both are temporary folders.
    QTemporaryDir notAConnection;
    ASSERT_TRUE(connection.isValid() && notAConnection.isValid());

    StandIn leftover(folder + QStringLiteral("/tolvane_openvpn"), 65534);
    StandIn otherUser(folder + QStringLiteral("/tolvane_openvpn"), 0);
    StandIn sameNameOtherProgram(elsewhere + QStringLiteral("/tolvane_openvpn"), 65534);
    // The kernel keeps 15 characters of a process's name. "tolvane_openvpn" is exactly 15 long, so
    // "tolvane_openvpn_2_4" is cut to the same name and only the executable's path can tell the
    // two apart.
    StandIn longerName(folder + QStringLiteral("/tolvane_openvpn_2_4"), 65534);
    StandIn rootInConnection(folder + QStringLiteral("/tolvane_openvpn"), 0, connection.path());
    StandIn rootElsewhere(folder + QStringLiteral("/tolvane_openvpn"), 0, notAConnection.path());
    StandIn distributions(distribution + QStringLiteral("/openvpn"), 65534);
    StandIn administratorsOwn(distribution + QStringLiteral("/openvpn"), 0);
    // killed() is also true for a process that never started, so all eight must be seen running
    // before the clean-up for the checks below to mean anything.
    ASSERT_TRUE(leftover.running() && otherUser.running() && sameNameOtherProgram.running() &&
                longerName.running() && rootInConnection.running() && rootElsewhere.running() &&
                distributions.running() && administratorsOwn.running());

    cleanup().cleanupOpenVPNProcesses();

    EXPECT_TRUE(leftover.killed());
    EXPECT_TRUE(otherUser.running());
    EXPECT_TRUE(sameNameOtherProgram.running());
    EXPECT_TRUE(longerName.killed())
        << "its kernel name is \"tolvane_openvpn\" too, but its program is the helper's other one";
    EXPECT_TRUE(rootInConnection.killed()) << "its connection folder tells it is the helper's";
    EXPECT_FALSE(QFileInfo::exists(connection.path())) << "its folder goes with it";
    EXPECT_TRUE(rootElsewhere.running());
    EXPECT_TRUE(distributions.killed()) << "the distribution's program, run as the account";
    EXPECT_TRUE(administratorsOwn.running()) << "the same program, run by the administrator";
    // The four are leftover, longerName, rootInConnection and distributions, one line for each
    // process.
    EXPECT_EQ(logLinesContaining(QStringLiteral("Leftover Tolvane OpenVPN process cleaned up: pid"))
                  .size(),
              4);
}

// The launch may give the program a private node of the tunnel device in its connection
// folder; a device the program made persistent through it outlives the program all the same.
TEST_F(QFLeftoverCleanupTest, ADeviceOpenedThroughAPrivateNodeGoesWithItsProgram) {
    REQUIRE_ROOT() << "needs root for a network namespace and device nodes";
    m_openVPNAccount = QStringLiteral("nobody");
    ::chmod(m_root.path().toLocal8Bit().constData(), 0755);
    const QString folder = QFPaths::path(QFPaths::Key::HelperFilesFolder);
    ASSERT_TRUE(QDir().mkpath(folder));
    runShell(
        QStringLiteral("chmod -R a+rx '%1' && cp /bin/sleep '%1/tolvane_openvpn'").arg(folder));
    for (QString path = folder; path != m_root.path(); path = QFileInfo(path).path()) {
        ::chmod(path.toLocal8Bit().constData(), 0755);
    }
    QTemporaryDir connection(QDir::tempPath() + QStringLiteral("/connection.XXXXXX"));
    ASSERT_TRUE(connection.isValid());
    ASSERT_TRUE(runInScratchNamespaces(false, [&] {
        struct stat system = {};
        ASSERT_EQ(::stat("/dev/net/tun", &system), 0);
        const QByteArray node = QFile::encodeName(connection.filePath(QStringLiteral("tun")));
        // The node gets the device number of /dev/net/tun, so opening it reaches the same driver
        // under a path in the connection folder.
        ASSERT_EQ(::mknod(node.constData(), S_IFCHR | 0600, system.st_rdev), 0);
        const QFFileDescriptor device(::open(node.constData(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(device.isValid());
        ifreq request = {};
        // The request was zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name is
        // terminated whatever its length.
        std::strncpy(request.ifr_name, "pmlo0", IFNAMSIZ - 1);
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        // TUNSETIFF creates pmlo0 and binds it to this descriptor; TUNSETPERSIST then keeps it
        // alive after the last descriptor is closed. Without the second call the device could
        // vanish with its holders and the test would show nothing.
        ASSERT_EQ(::ioctl(device.get(), TUNSETIFF, &request), 0);
        ASSERT_EQ(::ioctl(device.get(), TUNSETPERSIST, 1), 0);
        StandIn program(folder + QStringLiteral("/tolvane_openvpn"), 65534, connection.path(),
                        device.get());
        ASSERT_TRUE(program.running());
        ::unlink(node.constData()); // as the folder's removal would take it

        // The node's path no longer exists by now, so the clean-up has to recognise the device
        // from the descriptor that the program still holds, and must do so before the program's
        // end closes it.
        cleanup().cleanupOpenVPNProcesses();

        EXPECT_TRUE(program.killed());
        // The test's own descriptor is still open here and the device is persistent, so only an
        // explicit deletion can have removed it.
        EXPECT_EQ(QFLinkTable::indexOfName(QStringLiteral("pmlo0")), 0)
            << "the persistent device it held is deleted";
        EXPECT_EQ(
            logLinesContaining(QStringLiteral("Leftover OpenVPN device cleaned up: pmlo0")).size(),
            1);
    }));
}

TEST_F(QFLeftoverCleanupTest, TheProcessListNamesProgramsAndAccounts) {
    const QVariantList list = QFLeftoverCleanup::getBSDProcessList();
    // The test looks for its own process, the one entry whose user and executable it can check
    // against the system without starting anything.
    const auto self = std::find_if(list.cbegin(), list.cend(), [](const QVariant& record) {
        return record.toMap().value(QStringLiteral("pid")).toLongLong() == ::getpid();
    });
    ASSERT_NE(self, list.cend());
    const QVariantMap record = self->toMap();
    EXPECT_EQ(record.value(QStringLiteral("userId")).toULongLong(), ::geteuid());
    EXPECT_FALSE(record.value(QStringLiteral("userName")).toString().isEmpty());
    EXPECT_EQ(record.value(QStringLiteral("executable")).toString(),
              QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget());
    // The name is the kernel's, cut to 15 characters, so the file name is cut the same way before
    // they are compared; the executable field holds the full path.
    EXPECT_EQ(record.value(QStringLiteral("name")).toString(),
              QFileInfo(record.value(QStringLiteral("executable")).toString()).fileName().left(15));
}

} // namespace

// The kernel takes a vanished tunnel's routes with it, never the rules that steered traffic
// bound to it into its scoped table; the start-up clean-up takes those, and only those.
TEST_F(QFLeftoverCleanupTest, RoutingRulesOfVanishedInterfacesGoAndOthersStay) {
    REQUIRE_ROOT() << "needs root for a network namespace";
    ASSERT_TRUE(runInScratchNamespaces(false, [&] {
        ASSERT_EQ(runShell(QStringLiteral(
                      "ip link set lo up && ip link add pmcr0 type veth peer name pmcr1 && "
                      "ip link set pmcr1 up && ip link set pmcr0 up && "
                      "ip addr add 10.77.0.1/24 dev pmcr0 && "
                      "ip rule add from 10.1.2.3 lookup 100 priority 32000")),
                  0);
        auto tools = QFNetworkTools::instance();
        // A scoped route on a live interface brings rules of the same form as the tunnel's: one
        // for traffic bound to pmcr0 and one for its address 10.77.0.1. It is added before the
        // tunnel exists, because a scoped change after the tunnel's end could itself drop the
        // stale rules.
        ASSERT_EQ(tools->route(QStringLiteral("add -net 198.51.100.0 10.77.0.9 -netmask "
                                              "255.255.255.0 -ifscope pmcr0")
                                   .split(QLatin1Char(' '))),
                  0);
        {
            // The inner block bounds the device's life: leaving it closes the descriptor, and the
            // kernel removes utun12 as it would when the helper dies.
            auto device = QFTunDevice::open(QFTunDevice::Kind::Utun, 12);
            ASSERT_TRUE(device.ok());
            ASSERT_EQ(tools->ifconfig(QStringLiteral("utun12 10.12.0.2 10.12.0.1 netmask "
                                                     "255.255.255.0 add up")
                                          .split(QLatin1Char(' '))),
                      0);
            ASSERT_EQ(tools->route(QStringLiteral("add -net 198.51.100.0 10.12.0.1 -netmask "
                                                  "255.255.255.0 -ifscope utun12")
                                       .split(QLatin1Char(' '))),
                      0);
        } // the run dies: its device goes, its rules stay (no later scoped change drops them)
        // The rules are listed anew at each call, for IPv4 only, so the same lambda serves before
        // and after the clean-up.
        const auto rulesNow = [] {
            QProcess ip;
            ip.start(QStringLiteral("ip"), {QStringLiteral("-4"), QStringLiteral("rule")});
            ip.waitForFinished(10000);
            return QString::fromLocal8Bit(ip.readAllStandardOutput());
        };
        // Both stale rules must have outlived the device; otherwise their absence after the
        // clean-up would prove nothing.
        ASSERT_TRUE(rulesNow().contains(QStringLiteral("oif utun12")));
        ASSERT_TRUE(rulesNow().contains(QStringLiteral("from 10.12.0.2")));

        // The whole start-up clean-up runs here and not one step of it, so the rules that must
        // stay are tested against all the steps together.
        cleanup().cleanupAll();

        const QString rules = rulesNow();
        EXPECT_FALSE(rules.contains(QStringLiteral("utun12"))) << rules.toStdString();
        EXPECT_FALSE(rules.contains(QStringLiteral("from 10.12.0.2"))) << rules.toStdString();
        EXPECT_TRUE(rules.contains(QStringLiteral("oif pmcr0"))) << "a live interface's rules stay";
        EXPECT_TRUE(rules.contains(QStringLiteral("from 10.77.0.1")));
        EXPECT_TRUE(rules.contains(QStringLiteral("from 10.1.2.3 lookup 100")))
            << "a rule of someone else stays";
        // The two lines are for the tunnel's two rules, the one by interface and the one by source
        // address.
        EXPECT_EQ(
            logLinesContaining(QStringLiteral("Leftover Tolvane routing rule cleaned up")).size(),
            2);
    }));
}
