// The host's DNS servers as the store's global DNS key: read from the resolver file, and a change
// of that file reported as a change of the key.
#include "framework/platform/store/QFGlobalDNSKey.h"
#include "framework/platform/store/QFDynamicStore.h"
#include "tests/support/Eventually.h"
#include "tests/support/system/TemporaryRoot.h"

#include <QDir>
#include <QSaveFile>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <mutex>

namespace {

QStringList serversOf(const QVariant& value) {
    return value.toMap().value(QStringLiteral("ServerAddresses")).toStringList();
}

TEST(QFGlobalDNSKeyTest, NameserverLinesInOrderWithoutTheLocalStub) {
    struct Case {
        const char* label;
        QByteArray text;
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
    for (const Case& c : cases) {
        EXPECT_EQ(serversOf(QFGlobalDNSKey::fromResolvConf(c.text)), c.servers) << c.label;
    }
}

TEST(QFGlobalDNSKeyTest, TheStoreReadsTheResolverFileAndReportsItsChanges) {
    const TemporaryRoot root;
    QFDynamicStore store(QStringLiteral("test"));
    const QString key = QString::fromLatin1(QFGlobalDNSKey::kKey);
    ASSERT_TRUE(QDir().mkpath(root.file(QStringLiteral("etc"))));
    EXPECT_FALSE(store.value(key).isValid()) << "no resolver file: no value";
    const auto write = [&](const QByteArray& text) {
        QSaveFile file(root.file(QStringLiteral("etc/resolv.conf")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        ASSERT_TRUE(file.commit());
    };
    write("nameserver 192.0.2.1\n");
    EXPECT_EQ(serversOf(store.value(key)), QStringList{QStringLiteral("192.0.2.1")});
    EXPECT_TRUE(store.keyList(QStringLiteral("State:/Network/Global/.*")).contains(key));

    std::mutex lock;
    QStringList reported;
    ASSERT_TRUE(store
                    .setNotificationKeys({key}, {},
                                         [&](const QStringList& keys) {
                                             const std::scoped_lock held(lock);
                                             reported += keys;
                                         })
                    .ok());
    // Replaced whole, as resolver managers do, and then rewritten in place.
    write("nameserver 198.51.100.7\n");
    EXPECT_TRUE(eventually([&] {
        const std::scoped_lock held(lock);
        return reported.contains(key);
    }));
    EXPECT_EQ(serversOf(store.value(key)), QStringList{QStringLiteral("198.51.100.7")});
    {
        const std::scoped_lock held(lock);
        reported.clear();
    }
    QFile inPlace(root.file(QStringLiteral("etc/resolv.conf")));
    ASSERT_TRUE(inPlace.open(QIODevice::WriteOnly | QIODevice::Truncate));
    inPlace.write("nameserver 203.0.113.5\n");
    inPlace.close();
    EXPECT_TRUE(eventually([&] {
        const std::scoped_lock held(lock);
        return reported.contains(key);
    }));
    ASSERT_TRUE(store.setNotificationKeys({}, {}, {}).ok());
}

} // namespace
