// The helper's record of routes that would outlive it: it holds what is still in place, once
// each, through tunnels that end by losing their link and routes that two owners add.
#include "helper/system/changes/QFHelperChangeRecord.h"

#include "helper/ostrelle/QFOstrelleRoutes.h"
#include "tests/support/LoggedWarnings.h"
#include "tests/support/TestText.h"
#include "tests/support/net/ScratchNamespaces.h"
#include "tests/support/system/files/FullFolder.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace {

QFIPNetwork recordNetwork(const char* address, const char* mask) {
    return QFIPNetwork(s(address), s(mask));
}

QFIPAddress recordAddress(const char* address) {
    return QFIPAddress(s(address));
}

/// A link with a gateway behind it, as a tunnel's interface is.
int addGatewayLink() {
    return runShell(s("ip link add pmcr0 type veth peer name pmcr1 && ip link set pmcr1 up && "
                      "ip link set pmcr0 up && ip addr add 10.77.0.1/24 dev pmcr0"));
}

/// The record as text, one undo list a line: readable when a comparison fails.
std::string recordText() {
    QStringList lines;
    for (const QStringList& undo : QFHelperChangeRecord::routes()) {
        lines.append(undo.join(QLatin1Char(' ')));
    }
    return lines.join(QLatin1Char('\n')).toStdString();
}

/// Puts `undo` on record: true when it was not on record yet and the record was written.
bool newlyRecorded(const QStringList& undo) {
    const QFResult<bool> recorded = QFHelperChangeRecord::recordRoute(undo);
    return recorded.ok() && recorded.value();
}

bool routeShownFor(const char* destination) {
    return runShell(s("ip route show %1 | grep -q via").arg(s(destination))) == 0;
}

} // namespace

TEST(QFHelperChangeRecordTest, RoutesTheKernelDroppedComeOffAndNoRouteIsOnRecordTwice) {
    REQUIRE_ROOT() << "needs root for a network namespace";
    TemporaryRoot root;
    ASSERT_TRUE(runInScratchNamespaces(false, [&] {
        // Tunnels that end by losing their link: the kernel drops their routes, and the deletes
        // that come after find nothing to delete.
        for (int end = 1; end <= 6; ++end) {
            SCOPED_TRACE(end);
            ASSERT_EQ(addGatewayLink(), 0);
            QFOstrelleRoutes routes;
            ASSERT_TRUE(routes.addIPv4Route(recordNetwork("10.66.0.5", "255.255.255.255"),
                                            recordAddress("10.77.0.9")));
            ASSERT_TRUE(routes
                            .addTunnelRoute(recordNetwork("10.66.1.0", "255.255.255.0"),
                                            recordAddress("10.77.0.9"), 2000000009)
                            .ok());
            ASSERT_EQ(QFHelperChangeRecord::routes().size(), 3) << recordText();
            routes.markUp();
            ASSERT_EQ(runShell(s("ip link delete pmcr0")), 0);
            routes.takeDown();
            routes.removeRemaining();
            EXPECT_EQ(recordText(), "");
        }

        // A route already on record (a helper that died before its clean-up could run) is added
        // again: one record, and none once it is deleted.
        ASSERT_EQ(addGatewayLink(), 0);
        const QStringList undo = QFOstrelleRoutes::routeArguments(
            false, recordNetwork("10.66.0.5", "255.255.255.255"), recordAddress("10.77.0.9"), {});
        EXPECT_TRUE(newlyRecorded(undo));
        {
            QFOstrelleRoutes routes;
            ASSERT_TRUE(routes.addIPv4Route(recordNetwork("10.66.0.5", "255.255.255.255"),
                                            recordAddress("10.77.0.9")));
            EXPECT_EQ(recordText(), undo.join(QLatin1Char(' ')).toStdString());
            routes.markUp();
            routes.takeDown();
            EXPECT_EQ(recordText(), "");
        }

        // Two owners of one route: the second cannot add it, and must not take the first one's
        // record with its failure.
        QFOstrelleRoutes first;
        QFOstrelleRoutes second;
        ASSERT_TRUE(first.addIPv4Route(recordNetwork("10.66.0.5", "255.255.255.255"),
                                       recordAddress("10.77.0.9")));
        EXPECT_FALSE(second.addIPv4Route(recordNetwork("10.66.0.5", "255.255.255.255"),
                                         recordAddress("10.77.0.9")));
        EXPECT_EQ(recordText(), undo.join(QLatin1Char(' ')).toStdString());
        second.markUp();
        second.takeDown();
        EXPECT_TRUE(routeShownFor("10.66.0.5")) << "the first owner's route stays";
        EXPECT_EQ(recordText(), undo.join(QLatin1Char(' ')).toStdString());
        first.markUp();
        first.takeDown();
        EXPECT_FALSE(routeShownFor("10.66.0.5"));
        EXPECT_EQ(recordText(), "");
    }));
}

// Two argument lists name the same route however either spells it, and only then: a route of
// another gateway, metric or kind is another route.
TEST(QFHelperChangeRecordTest, TwoSpellingsOfOneRouteAreTheSameRoute) {
    const QStringList deleted =
        words("delete -host 198.51.100.7 198.18.5.1 -netmask 255.255.255.255");
    const struct {
        const char* spelling;
        bool same;
    } rows[] = {{"delete -net 198.51.100.7 198.18.5.1 255.255.255.255", true},
                {"-n delete -inet -net 198.51.100.7/32 198.18.5.1", true},
                {"delete -net 198.51.100.7 198.18.5.9 255.255.255.255", false},
                {"delete -net 198.51.100.7/32 198.18.5.1 -metric 5", false},
                {"delete -net 198.51.100.7/32 -blackhole", false},
                {"delete -net not-an-address", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.spelling);
        EXPECT_EQ(QFHelperChangeRecord::deleteSameRoute(words(row.spelling), deleted), row.same);
    }
}

// The record names the tunnel servers' addresses and the routes the helper made: root's to read
// alone, whether it is made now or was left readable by an earlier version.
TEST(QFHelperChangeRecordTest, TheRecordIsRootsAloneToRead) {
    TemporaryRoot root;
    const QStringList undo = words("delete -net 198.51.100.9/32 198.18.5.1");
    ASSERT_TRUE(newlyRecorded(undo));
    const QByteArray path = QFile::encodeName(QFHelperChangeRecord::path());
    struct stat status {};
    ASSERT_EQ(::stat(path.constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u) << "made now";

    ASSERT_EQ(::chmod(path.constData(), 0644), 0);
    ASSERT_TRUE(newlyRecorded(words("delete -net 198.51.100.10/32 198.18.5.1")));
    ASSERT_EQ(::stat(path.constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u) << "left readable before";
}

// A state folder on a full file system: a route whose record cannot be written is not added
// (a helper that died then would leave it for good), and the record holds what it held.
TEST(QFHelperChangeRecordTest, ARouteWhoseRecordCannotBeWrittenIsNotAdded) {
    REQUIRE_ROOT() << "needs root for a network namespace and a mount";
    TemporaryRoot root;
    const QString folder = QFileInfo(QFHelperChangeRecord::path()).absolutePath();
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(runInScratchNamespaces(false, [&] {
        FullFolder full(folder);
        ASSERT_TRUE(full.isMounted());
        ASSERT_EQ(addGatewayLink(), 0);
        const QStringList earlier = words("-n delete -net 10.66.9.0/24 10.77.0.9");
        ASSERT_TRUE(newlyRecorded(earlier));
        const QByteArray recorded = contentOf(QFHelperChangeRecord::path());
        ASSERT_FALSE(recorded.isEmpty());
        ASSERT_TRUE(full.fill());

        const QStringList add = words("-n add -net 10.66.0.5/32 10.77.0.9");
        const QStringList undo = words("-n delete -net 10.66.0.5/32 10.77.0.9");
        bool added = true;
        const QStringList warnings =
            warningsDuring([&] { added = QFHelperChangeRecord::addRoute(add, undo); });
        EXPECT_FALSE(added);
        EXPECT_FALSE(routeShownFor("10.66.0.5")) << "added with no record";
        EXPECT_EQ(contentOf(QFHelperChangeRecord::path()), recorded);
        EXPECT_EQ(recordText(), earlier.join(QLatin1Char(' ')).toStdString());
        EXPECT_TRUE(warnings.join(QLatin1Char('\n')).contains(s("No space left on device")))
            << warnings.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden),
                  (QStringList{s(".filler"), s("changes.plist")}))
            << "no temporary file left behind";

        // With room again the same route goes in, on record.
        ASSERT_TRUE(full.makeRoom());
        EXPECT_TRUE(QFHelperChangeRecord::addRoute(add, undo));
        EXPECT_TRUE(routeShownFor("10.66.0.5"));
        EXPECT_EQ(QFHelperChangeRecord::routes(), (QList<QStringList>{earlier, undo}));
        EXPECT_TRUE(QFHelperChangeRecord::deleteRoute(undo));
    }));
}
