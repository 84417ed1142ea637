// The host's DNS servers as the store's global DNS key: read from the resolver file (or, behind
// systemd-resolved's stub, from systemd-resolved), and a change of either reported as a change of
// the key.
#include "framework/platform/store/QFGlobalDNSKey.h"
#include "framework/platform/store/QFDynamicStore.h"
#include "tests/support/Eventually.h"
#include "tests/support/system/bus/PrivateSystemBus.h"
#include "tests/support/system/bus/ResolvedStandIn.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QVariantMap>

#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>

namespace {

// A missing value turns into an empty map and so into an empty list. A check that has to tell "no
// value" from "no servers" must use isValid instead.
QStringList serversOf(const QVariant& value) {
    return value.toMap().value(QStringLiteral("ServerAddresses")).toStringList();
}

// The text goes to a temporary file that takes the place of the old one on commit, so a reader
// does not see half of it, and the path then leads to a new file. The ASSERTs leave only this
// helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
void writeWhole(const QString& path, const QByteArray& text) {
    QSaveFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    ASSERT_TRUE(file.commit());
}

/// The keys a store's watcher reports, gathered from its thread.
struct ReportedKeys {
    std::mutex lock; // guards keys
    QStringList keys;

    // The handler points to this object, so the watch has to be ended before the object is
    // destroyed.
    QFDynamicStore::ChangeHandler handler() {
        return [this](const QStringList& changed) {
            const std::scoped_lock held(lock);
            keys += changed;
        };
    }
    // Takes the lock anew for each try and not for the whole wait, so the watcher's thread can add
    // keys in between.
    bool eventuallyHolds(const QString& key) {
        return eventually([&] {
            const std::scoped_lock held(lock);
            return keys.contains(key);
        });
    }
    // Forgets what was reported so far, so that the next wait needs a fresh report and is not met
    // by an old one.
    void clear() {
        const std::scoped_lock held(lock);
        keys.clear();
    }
};

TEST(QFGlobalDNSKeyTest, NameserverLinesInOrderWithoutTheLocalStub) {
    struct Case {
        const char* label;
        QByteArray text;
        // The expected servers, in the order of their lines. A repeated address counts once, and
        // the stub's own address counts as none.
        QStringList servers;
    } const cases[] = {
        {"plain",
         "# comment\nnameserver 192.0.2.1\nnameserver 2001:db8::1\nsearch a.test\n",
         {QStringLiteral("192.0.2.1"), QStringLiteral("2001:db8::1")}},
        {"blanks and tabs", "  nameserver\t192.0.2.7  \n", {QStringLiteral("192.0.2.7")}},
        {"a zone stays as written", "nameserver fe80::1%eth0\n", {QStringLiteral("fe80::1%eth0")}},
        {"repeated once",
         "nameserver 192.0.2.1\nnameserver 192.0.2.1\n",
         {QStringLiteral("192.0.2.1")}},
        {"systemd-resolved's stub names no server", "nameserver 127.0.0.53\noptions edns0\n", {}},
        {"not addresses", "nameserver dns.test\nnameserver\nnameservers 192.0.2.9\n", {}},
        {"empty", "", {}},
    };
    // The "not addresses" row yields nothing for three reasons: a host name is no address, a bare
    // keyword has no value, and "nameservers" is a different word from "nameserver".
    for (const Case& c : cases) {
        EXPECT_EQ(serversOf(QFGlobalDNSKey::fromResolvConf(c.text)), c.servers) << c.label;
    }
}

TEST(QFGlobalDNSKeyTest, TheStoreReadsTheResolverFileAndReportsItsChanges) {
    const TemporaryRoot root;
    QFDynamicStore store(QStringLiteral("test"));
    const QString key = QString::fromLatin1(QFGlobalDNSKey::kKey);
    // Creates just the folder, so the first read finds no resolver file and must give an invalid
    // value.
    ASSERT_TRUE(QDir().mkpath(root.file(QStringLiteral("etc"))));
    EXPECT_FALSE(store.value(key).isValid()) << "no resolver file: no value";
    const QString file = root.file(QStringLiteral("etc/resolv.conf"));
    ASSERT_NO_FATAL_FAILURE(writeWhole(file, "nameserver 192.0.2.1\n"));
    EXPECT_EQ(serversOf(store.value(key)), QStringList{QStringLiteral("192.0.2.1")});
    // The key is listed although no one has stored it, so a search by expression finds it like a
    // stored one.
    EXPECT_TRUE(store.keyList(QStringLiteral("State:/Network/Global/.*")).contains(key));

    ReportedKeys reported;
    // Set after the first write, so the reports gathered below come from the two later changes.
    ASSERT_TRUE(store.setNotificationKeys({key}, {}, reported.handler()).ok());
    // Replaced whole, as resolver managers do, and then rewritten in place.
    ASSERT_NO_FATAL_FAILURE(writeWhole(file, "nameserver 198.51.100.7\n"));
    EXPECT_TRUE(reported.eventuallyHolds(key));
    EXPECT_EQ(serversOf(store.value(key)), QStringList{QStringLiteral("198.51.100.7")});
    reported.clear();
    QFile inPlace(file);
    // Opening with Truncate keeps the same file and changes its content, unlike writeWhole, which
    // puts a new file in its place. The watcher has to notice both kinds of change.
    ASSERT_TRUE(inPlace.open(QIODevice::WriteOnly | QIODevice::Truncate));
    inPlace.write("nameserver 203.0.113.5\n");
    inPlace.close();
    EXPECT_TRUE(reported.eventuallyHolds(key));
    ASSERT_TRUE(store.setNotificationKeys({}, {}, {}).ok());
}

// A resolver file that names only systemd-resolved's stub: the servers are those systemd-resolved
// sends every name to that no link's routing domain claims (a link's "~." takes them all), read
// from its bus interface.
TEST(QFGlobalDNSKeyTest, BehindSystemdResolvedsStubTheServersAreThoseThatTakeEveryName) {
    if (!PrivateSystemBus::available()) {
        GTEST_SKIP() << "needs Debian's dbus-daemon for a private bus";
    }
    // Declared before the bus and the store, so files and store work inside the temporary root for
    // the whole test.
    const TemporaryRoot root;
    PrivateSystemBus bus;
    ASSERT_TRUE(bus.started());
    ASSERT_TRUE(QDir().mkpath(root.file(QStringLiteral("etc"))));
    // The file names the stub alone, so it yields no server itself and the answer has to come over
    // the bus.
    ASSERT_NO_FATAL_FAILURE(writeWhole(root.file(QStringLiteral("etc/resolv.conf")),
                                       "# systemd-resolved's stub\nnameserver 127.0.0.53\n"
                                       "options edns0 trust-ad\nsearch .\n"));
    QFDynamicStore store(QStringLiteral("test"));
    const QString key = QString::fromLatin1(QFGlobalDNSKey::kKey);
    using State = ResolvedStandIn::State;
    // The first value is the number of the link the server belongs to, and 0 marks a server that
    // belongs to no link.
    const ResolvedStandIn::Server global{0, QStringLiteral("192.0.2.1")};
    const ResolvedStandIn::Server wired{2, QStringLiteral("192.0.2.53")};
    const ResolvedStandIn::Server lab{3, QStringLiteral("198.51.100.9")};
    const ResolvedStandIn::Server tunnel{7, QStringLiteral("10.8.0.1")};
    const ResolvedStandIn::Server tunnel6{7, QStringLiteral("fd00::1")};
    // The root domain "." on link 7, marked as routing only, is what resolvectl writes as "~.".
    const ResolvedStandIn::Domain everything{7, QStringLiteral("."), true};
    // Each state lists servers, domains and default-route flags. In the first row link 3 has no
    // default route, so its server is left out and the global one and link 2's remain. In the
    // second, link 7 claims ".", which drops even the global server. In the third, link 3 claims
    // "." as well, so its server counts although its default route is off.
    const struct {
        const char* label;
        State state;
        QStringList servers;
    } cases[] = {
        {"the global servers and those of the links with the default route",
         State{{global, wired, lab},
               {{3, QStringLiteral("lab.test"), true}},
               {{2, true}, {3, false}}},
         {QStringLiteral("192.0.2.1"), QStringLiteral("192.0.2.53")}},
        {"a tunnel that takes every name",
         State{{global, wired, tunnel, tunnel6}, {everything}, {{2, true}, {7, true}}},
         {QStringLiteral("10.8.0.1"), QStringLiteral("fd00::1")}},
        {"a second link that takes every name",
         State{{wired, tunnel, lab},
               {everything, {3, QStringLiteral("."), true}},
               {{2, true}, {3, false}, {7, true}}},
         {QStringLiteral("10.8.0.1"), QStringLiteral("198.51.100.9")}},
        {"no server at all", State{}, {}},
    };
    {
        // Lives in a block of its own, so the service is gone from the bus when the check after
        // the block runs.
        ResolvedStandIn resolved;
        ASSERT_TRUE(resolved.started());
        for (const auto& c : cases) {
            // The same store is used for each state, so a value remembered from the row before
            // would fail the check.
            resolved.set(c.state);
            EXPECT_EQ(serversOf(store.value(key)), c.servers) << c.label;
        }
    }
    // With nobody to answer on the bus, the read must come back without servers and not with those
    // of the last state.
    EXPECT_EQ(serversOf(store.value(key)), QStringList()) << "no systemd-resolved to ask";
}

// systemd-resolved rewrites the list of its servers whenever a link's settings change; the key's
// watchers hear of it, where the host's resolver file is a link to its stub file.
TEST(QFGlobalDNSKeyTest, SystemdResolvedsNewServersAreReportedAsAChange) {
    const TemporaryRoot root;
    // This folder holds two files: the stub file that the host's resolver file links to, and the
    // list of the real servers.
    const QString resolved = root.file(QStringLiteral("run/systemd/resolve"));
    ASSERT_TRUE(QDir().mkpath(resolved));
    ASSERT_TRUE(QDir().mkpath(root.file(QStringLiteral("etc"))));
    ASSERT_NO_FATAL_FAILURE(
        writeWhole(resolved + QStringLiteral("/stub-resolv.conf"), "nameserver 127.0.0.53\n"));
    ASSERT_NO_FATAL_FAILURE(
        writeWhole(resolved + QStringLiteral("/resolv.conf"), "nameserver 192.0.2.53\n"));
    // The target is relative, so from etc it leads to the run folder inside the temporary root. An
    // absolute path would lead to the host's own files.
    ASSERT_EQ(
        ::symlink("../run/systemd/resolve/stub-resolv.conf",
                  QFile::encodeName(root.file(QStringLiteral("etc/resolv.conf"))).constData()),
        0);
    QFDynamicStore store(QStringLiteral("test"));
    const QString key = QString::fromLatin1(QFGlobalDNSKey::kKey);
    ReportedKeys reported;
    // The watch starts with the files and the link already in place, so the next write is the
    // change to be reported.
    ASSERT_TRUE(store.setNotificationKeys({key}, {}, reported.handler()).ok());
    // Only the server list is replaced, while the link and the stub file stay as they were.
    // Watching the resolver file alone would therefore miss the change.
    ASSERT_NO_FATAL_FAILURE(writeWhole(resolved + QStringLiteral("/resolv.conf"),
                                       "nameserver 192.0.2.53\nnameserver 10.8.0.1\n"));
    EXPECT_TRUE(reported.eventuallyHolds(key));
    // Ends the watch while reported still exists, as the handler points to it.
    ASSERT_TRUE(store.setNotificationKeys({}, {}, {}).ok());
}

} // namespace
