/** @brief Tests of reading the resolver's links from the key store and choosing a backend. */
#include "framework/platform/resolver/QFResolverBackend.h"

#include "framework/core/QFFileDescriptor.h"
#include "framework/platform/store/QFDynamicStore.h"
#include "tests/support/fakes/RecordingResolverBackend.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

namespace {

// Gives the domains as search and as match domains alike, so a link read back from it has the same
// list in both places. value(0) yields an empty string for an empty list, where indexing would be
// out of range.
QVariantMap dns(const QStringList& servers, const QStringList& domains) {
    return {{QStringLiteral("ServerAddresses"), servers},
            {QStringLiteral("SearchDomains"), domains},
            {QStringLiteral("SupplementalMatchDomains"), domains},
            {QStringLiteral("DomainName"), domains.value(0)}};
}

// The temporary root is declared before the store, so it is in place when the store is made and
// goes away after it.
class QFResolverBackendTest : public ::testing::Test {
protected:
    void set(const QString& key, const QVariant& value) {
        ASSERT_FALSE(m_store.setValue(key, value).failed());
    }
    // Writes what a running service leaves in the store: its DNS settings, and the interface name
    // under its IPv4 key. The tests expect a default route on the link just when the same DNS
    // settings are also present under "Setup:", which is what full adds.
    void service(const QString& id, const QString& interface, const QStringList& servers,
                 const QStringList& domains, bool full) {
        const QString base = QStringLiteral("Network/Service/") + id;
        set(QStringLiteral("State:/") + base + QStringLiteral("/DNS"), dns(servers, domains));
        set(QStringLiteral("State:/") + base + QStringLiteral("/IPv4"),
            QVariantMap{{QStringLiteral("InterfaceName"), interface}});
        if (full) {
            set(QStringLiteral("Setup:/") + base + QStringLiteral("/DNS"), dns(servers, domains));
        }
    }

    TemporaryRoot m_root;
    QFDynamicStore m_store{QStringLiteral("test")};
};

} // namespace

TEST_F(QFResolverBackendTest, LinksFollowTheServiceOrderAndTheFullDNSSetup) {
    // Service b is stored before a, so the order of the links cannot come from the order of
    // writing.
    service(QStringLiteral("b"), QStringLiteral("utun8"), {QStringLiteral("10.9.0.1")},
            {QStringLiteral("lab.example")}, false);
    service(QStringLiteral("a"), QStringLiteral("utun7"), {QStringLiteral("10.8.0.1")},
            {QStringLiteral("corp.example")}, true);
    // Interface named only by the service's setup, and no order entry: after the ordered ones.
    set(QStringLiteral("State:/Network/Service/c/DNS"), dns({QStringLiteral("10.7.0.1")}, {}));
    set(QStringLiteral("Setup:/Network/Service/c/Interface"),
        QVariantMap{{QStringLiteral("DeviceName"), QStringLiteral("tap3")}});
    // No interface at all: nothing on the host to attach it to.
    set(QStringLiteral("State:/Network/Service/d/DNS"), dns({QStringLiteral("10.6.0.1")}, {}));
    set(QStringLiteral("Setup:/Network/Global/IPv4"),
        QVariantMap{{QStringLiteral("ServiceOrder"),
                     QVariantList{QStringLiteral("en0-service"), QStringLiteral("a"), qlonglong(5),
                                  QStringLiteral("b")}}});

    // The order list names a and b, along with a service that has no DNS key and an entry that is
    // a number. Neither of those two gives a link. That leaves a, then b, then c, which is not in
    // the list, while d has no interface and is dropped.
    const QList<QFResolverLink> links = QFResolverBackend::linksFromStore(m_store);
    // Ends the test on a wrong size, since the checks below index into the list.
    ASSERT_EQ(links.size(), 3);
    EXPECT_EQ(links[0], (QFResolverLink{QStringLiteral("utun7"),
                                        {QStringLiteral("10.8.0.1")},
                                        {QStringLiteral("corp.example")},
                                        {QStringLiteral("corp.example")},
                                        true}));
    EXPECT_EQ(links[1], (QFResolverLink{QStringLiteral("utun8"),
                                        {QStringLiteral("10.9.0.1")},
                                        {QStringLiteral("lab.example")},
                                        {QStringLiteral("lab.example")},
                                        false}));
    EXPECT_EQ(links[2].interface, QStringLiteral("tap3"));
    // Service c has a "Setup:" entry for its interface but none for DNS, so it does not take the
    // default route.
    EXPECT_FALSE(links[2].defaultRoute);
}

// Two interfaces are passed as candidates for a revert. Service a still holds utun7, so it is set
// again, and just utun9 is reverted.
TEST_F(QFResolverBackendTest, ReflectingRevertsOnlyInterfacesThatNoServiceHoldsAnyMore) {
    service(QStringLiteral("a"), QStringLiteral("utun7"), {QStringLiteral("10.8.0.1")}, {}, true);
    RecordingResolverBackend backend;
    ASSERT_FALSE(QFResolverBackend::reflectStore(backend, m_store,
                                                 {QStringLiteral("utun7"), QStringLiteral("utun9")})
                     .failed());
    EXPECT_EQ(backend.reverted(), QStringList{QStringLiteral("utun9")});
    EXPECT_EQ(backend.links().keys(), QStringList{QStringLiteral("utun7")});
}

/// A unix stream socket bound at `path`; listening when `listens`, else closed again (the file
/// stays, as a stopped systemd-resolved leaves its socket behind).
QFFileDescriptor socketAt(const QString& path, bool listens) {
    QFFileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Starts zeroed, so the path copied in below is followed by a terminating zero. The path has
    // to be shorter than sun_path, which is 108 bytes on Linux.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    // EXPECT is used because ASSERT can only return from a void function, and this one returns a
    // descriptor.
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    if (listens) {
        EXPECT_EQ(::listen(socket.get(), 4), 0);
        // The caller has to keep the descriptor, because connections are refused once it is
        // closed.
        return socket;
    }
    // The bound socket is closed as the function returns. Closing does not remove its file, which
    // is the state wanted here.
    return QFFileDescriptor();
}

// Adds one condition at a time: first neither tool nor socket, then the tool alone, then a dead
// socket file, and last a listening socket. Only the last state may choose systemd-resolved.
TEST_F(QFResolverBackendTest, ChoosesSystemdResolvedOnlyWhenItRunsAndCanBeTold) {
    QTemporaryDir folder;
    const QString socket = folder.filePath(QStringLiteral("io.systemd.Resolve"));
    const QString tool = folder.filePath(QStringLiteral("resolvectl"));
    EXPECT_EQ(QFResolverBackend::create({socket, tool})->name(), QStringLiteral("resolv.conf"));
    QFile file(tool);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n");
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
    EXPECT_EQ(QFResolverBackend::create({socket, tool})->name(), QStringLiteral("resolv.conf"));
    // A stopped systemd-resolved leaves its socket file: nobody answers there, and DNS set
    // through it would never reach a resolver.
    (void)socketAt(socket, false);
    EXPECT_EQ(QFResolverBackend::create({socket, tool})->name(), QStringLiteral("resolv.conf"));
    // The file left by the closed socket has to go first, because bind fails on a path that
    // already exists.
    ASSERT_TRUE(QFile::remove(socket));
    // Held in a named variable so that the socket is still listening while the backend is chosen.
    const QFFileDescriptor listening = socketAt(socket, true);
    EXPECT_EQ(QFResolverBackend::create({socket, tool})->name(),
              QStringLiteral("systemd-resolved"));
    // Under a test root the service's socket is looked for inside the root.
    EXPECT_TRUE(QFResolverBackend::defaultProbe().resolvedSocket.startsWith(m_root.path()));
}
