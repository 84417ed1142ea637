/** @brief Tests of the key store: values, file names, regex key lists, atomic writes,
 * notifications. */
#include "framework/platform/store/QFDynamicStore.h"

#include "framework/platform/netlink/QFNetworkTools.h"
#include "framework/platform/netlink/QFTunDevice.h"
#include "tests/support/Eventually.h"
#include "tests/support/net/NetworkNamespace.h"
#include "tests/support/net/ScratchNamespaces.h"
#include "tests/support/system/files/FullFolder.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

// Members are built in the order they are declared, so the temporary root is in place before the
// store is opened and outlives it.
class QFDynamicStoreTest : public ::testing::Test {
protected:
    TemporaryRoot m_root;
    QFDynamicStore m_store{QStringLiteral("test")};
};

// Collects what a watcher reports, from its thread.
struct Changes {
    std::mutex lock; // guards keys
    QStringList keys;

    // The handler keeps a pointer to this object, so the watch has to be ended before the object
    // goes out of scope. The tests do this with a last setNotificationKeys call that passes no
    // keys.
    QFDynamicStore::ChangeHandler handler() {
        return [this](const QStringList& changed) {
            std::scoped_lock guard(lock);
            keys.append(changed);
        };
    }
    bool contains(const QString& key) {
        std::scoped_lock guard(lock);
        return keys.contains(key);
    }
    // Returns a copy made under the lock, so the caller can read it while the watcher goes on
    // adding keys.
    QStringList all() {
        std::scoped_lock guard(lock);
        return keys;
    }
};

} // namespace

// Follows one key through its life: absent, set, read by a second session, removed, and removed
// again.
TEST_F(QFDynamicStoreTest, ValuesRoundTripAndRemovalIsIdempotent) {
    const QString key = QStringLiteral("Setup:/Network/Service/com.quillfen.Tolvane.utun5/IPv4");
    // Holds a list and a negative number, so the comparison covers nesting and sign as well as
    // plain text.
    const QVariantMap value{{QStringLiteral("Addresses"), QVariantList{QStringLiteral("10.8.0.2")}},
                            {QStringLiteral("Count"), qlonglong(-3)}};
    EXPECT_FALSE(m_store.value(key).isValid());
    ASSERT_FALSE(m_store.setValue(key, value).failed());
    EXPECT_EQ(m_store.value(key).toMap(), value);
    // Another session (as another process would) sees the same value.
    EXPECT_EQ(QFDynamicStore(QStringLiteral("other")).value(key).toMap(), value);

    const QFileInfo file(QFDynamicStore::folder() + QLatin1Char('/') +
                         QFDynamicStore::fileNameForKey(key));
    ASSERT_TRUE(file.exists());
    // The mask keeps two permission bits, and the result must be the read bit alone: other users
    // may read the value but not write it.
    EXPECT_EQ(file.permissions() & (QFile::ReadOther | QFile::WriteOther), QFile::ReadOther);
    // The key contains dots but its file name must not. A name with a dot is not taken for a key,
    // which keeps temporary files apart from stored values.
    EXPECT_FALSE(file.fileName().contains(QLatin1Char('.')));

    ASSERT_FALSE(m_store.removeValue(key).failed());
    EXPECT_FALSE(m_store.value(key).isValid());
    // Removing a key that is already gone counts as success, so callers need not check for it
    // first.
    EXPECT_FALSE(m_store.removeValue(key).failed());
    // No temporary files are left behind by the atomic writes.
    EXPECT_TRUE(QDir(QFDynamicStore::folder()).entryList(QDir::Files).isEmpty());
}

TEST_F(QFDynamicStoreTest, AReaderSeesTheOldOrTheNewValueNeverAMix) {
    const QString key = QStringLiteral("State:/Network/Service/x/DNS");
    const QVariantMap small{{QStringLiteral("v"), QStringLiteral("a")}};
    // The two values differ greatly in size, so a file caught half written would match neither of
    // them. A value of a few bytes would hardly ever be caught in that state.
    const QVariantMap large{{QStringLiteral("v"), QString(200000, QLatin1Char('b'))}};
    ASSERT_FALSE(m_store.setValue(key, small).failed());
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Even rounds write the large value and odd ones the small, so the file changes size on
        // each of the 60 writes. Round 0 replaces the small value set above, and round 59 ends on
        // it.
        for (int i = 0; i < 60; ++i) {
            EXPECT_FALSE(m_store.setValue(key, i % 2 == 0 ? large : small).failed());
        }
        // Set after the last write, so the reading loop runs alongside the writes and then ends.
        stop = true;
    });
    int reads = 0;
    while (!stop) {
        // Opens a new session for each read, as another process would, so the value has to come
        // from what is stored.
        const QVariantMap seen = QFDynamicStore(QStringLiteral("reader")).value(key).toMap();
        ASSERT_TRUE(seen == small || seen == large);
        ++reads;
    }
    writer.join();
    // Without a single read during the writes, the loop would have passed without checking
    // anything.
    EXPECT_GT(reads, 0);
}

TEST_F(QFDynamicStoreTest, RefusesValuesAndKeysItCannotHold) {
    // An invalid variant stands for "no value" when reading, so it cannot be stored as one. The
    // next two lines try an empty key and one of 300 characters, which is more than the 255 bytes
    // a Linux file name may have.
    EXPECT_TRUE(m_store.setValue(QStringLiteral("State:/x"), QVariant()).failed());
    EXPECT_TRUE(m_store.setValue(QString(), QVariantMap()).failed());
    EXPECT_TRUE(m_store.setValue(QString(300, QLatin1Char('k')), QVariantMap()).failed());
    // A corrupt file reads as no value rather than garbage.
    const QString key = QStringLiteral("State:/Network/Global/DNS");
    // Stores a good value first, so that the file exists and is then spoiled behind the store's
    // back.
    ASSERT_FALSE(m_store.setValue(key, QVariantMap{{QStringLiteral("a"), 1}}).failed());
    QFile file(QFDynamicStore::folder() + QLatin1Char('/') + QFDynamicStore::fileNameForKey(key));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The text begins like a binary property list but holds no usable content, so recognising the
    // first bytes is not enough to accept the file.
    file.write("bplist00 broken");
    file.close();
    EXPECT_FALSE(m_store.value(key).isValid());
}

// A runtime folder on a full file system: a value that cannot be written is an error, and the
// key keeps the value it had, with no temporary file left beside it.
TEST_F(QFDynamicStoreTest, AValueThatDoesNotFitIsAnErrorAndTheOldOneStays) {
    REQUIRE_ROOT() << "needs root for a mount";
    const QString key = QStringLiteral("State:/Network/Service/S/DNS");
    const QVariantMap before{
        {QStringLiteral("ServerAddresses"), QStringList{QStringLiteral("192.0.2.53")}}};
    // The folder has to exist before a file system can be mounted on it.
    ASSERT_TRUE(QDir().mkpath(QFDynamicStore::folder()));
    ASSERT_TRUE(runInScratchNamespaces(true, [&] {
        FullFolder full(QFDynamicStore::folder());
        ASSERT_TRUE(full.isMounted());
        // Written after the mount, because a value stored before it would be hidden underneath.
        ASSERT_TRUE(m_store.setValue(key, before).ok());
        // Uses up the space that is left, so the next write fails for want of room while the old
        // value is already in place.
        ASSERT_TRUE(full.fill());
        const QVariantMap after{
            {QStringLiteral("ServerAddresses"),
             QStringList{QStringLiteral("10.8.0.1"), QStringLiteral("10.8.0.2")}}};
        const QFStatus written = m_store.setValue(key, after);
        ASSERT_TRUE(written.failed());
        // The message has to end with the system's own text for the error, so that the cause
        // reaches the reader.
        EXPECT_TRUE(written.error().message.endsWith(QStringLiteral("No space left on device")))
            << written.error().message.toStdString();
        EXPECT_EQ(
            m_store.value(key).toMap().value(QStringLiteral("ServerAddresses")).toStringList(),
            QStringList{QStringLiteral("192.0.2.53")});
        // Hidden files are listed too, so a temporary file whose name starts with a dot would also
        // be counted.
        EXPECT_EQ(QDir(QFDynamicStore::folder()).entryList(QDir::Files | QDir::Hidden).size(), 2)
            << "the value and the filler, nothing else";
    }));
}

TEST_F(QFDynamicStoreTest, KeyNamesSurviveTheFileNameEncoding) {
    // The keys bring in slashes, dots, a space, a percent sign and letters outside ASCII. Each has
    // to become a legal file name and turn back into exactly the same key.
    for (const char* key : {"State:/Network/Service/com.quillfen.Tolvane.ppp0/PPP",
                            "Setup:/Network/Service/a b%c/DNS", "State:/ünï/cödé", "~.-_:"}) {
        const QString text = QString::fromUtf8(key);
        const QString name = QFDynamicStore::fileNameForKey(text);
        EXPECT_FALSE(name.contains(QLatin1Char('/'))) << key;
        EXPECT_FALSE(name.contains(QLatin1Char('.'))) << key;
        EXPECT_EQ(QFDynamicStore::keyForFileName(name), std::optional<QString>(text)) << key;
    }
    // A name with a dot and a random-looking ending, as temporary files have, gives no key, so
    // such a file does not appear as a stored value.
    EXPECT_FALSE(QFDynamicStore::keyForFileName(QStringLiteral("abc.Xy12Zq")).has_value());
}

TEST_F(QFDynamicStoreTest, KeyListsMatchWholeKeysByRegularExpression) {
    for (const char* key : {"State:/Network/Service/one/PPP", "State:/Network/Service/two/PPP",
                            "State:/Network/Service/two/PPPoE", "Setup:/Network/Service/one/PPP"}) {
        ASSERT_FALSE(m_store.setValue(QString::fromLatin1(key), QVariantMap()).failed());
    }
    // PPPoE is left out because the expression must match to the end of the key, and the "Setup:"
    // key because it must match from the start.
    EXPECT_EQ(m_store.keyList(QStringLiteral("State:/Network/Service/.*/PPP")),
              (QStringList{QStringLiteral("State:/Network/Service/one/PPP"),
                           QStringLiteral("State:/Network/Service/two/PPP")}));
    // "Service" occurs inside each of the four keys but is the whole of none, so nothing is found.
    // The broken expression on the next line also gives an empty list.
    EXPECT_TRUE(m_store.keyList(QStringLiteral("Service")).isEmpty());
    EXPECT_TRUE(m_store.keyList(QStringLiteral("([")).isEmpty());
}

// Another process sets a key, one that matches nothing, a watched key, and removes the first. In
// a store folder that is there, every matching change is told, the key that came and went too.
// Where the writer makes the folder, a key can come and go before the folder can be watched: the
// keys it holds once watched are told, and nothing that does not match.
TEST_F(QFDynamicStoreTest, ChangesMadeByAnotherProcessAreNotified) {
    // This key is watched through the expression and ipv4 by its exact name, while proxies matches
    // neither. One run thus covers both ways of watching and a change that must stay silent.
    const QString dns = QStringLiteral("Setup:/Network/Service/abc/DNS");
    const QString proxies = QStringLiteral("Setup:/Network/Service/abc/Proxies");
    const QString ipv4 = QStringLiteral("State:/Network/Global/IPv4");
    const struct {
        const char* name;
        bool folderThere;
    } rows[] = {{"the writer makes the folder", false}, {"the folder is there", true}};
    // The order of the rows matters. The first runs before the store folder exists, and its child
    // creates it, which gives the second row the folder it needs. The check on row.folderThere
    // holds the test to this.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(QFileInfo::exists(QFDynamicStore::folder()), row.folderThere);
        Changes changes;
        // The watch is set before the fork, so the changes are made while it is active.
        ASSERT_FALSE(m_store
                         .setNotificationKeys({ipv4},
                                              {QStringLiteral("Setup:/Network/Service/[^/]+/DNS")},
                                              changes.handler())
                         .failed());
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            QFDynamicStore writer(QStringLiteral("writer"));
            // Stops at the first step that fails, and the exit code carries the result back to the
            // parent.
            const bool ok = writer.setValue(dns, QVariantMap()).ok() &&
                            writer.setValue(proxies, QVariantMap()).ok() &&
                            writer.setValue(ipv4, QVariantMap()).ok() &&
                            writer.removeValue(dns).ok();
            // Ends the child on the spot. Returning into the test would run the fixture's
            // destructors a second time, on files the parent still uses.
            _exit(ok ? 0 : 1);
        }
        // A bounded wait: the child of a process with threads could block on a lock that was held
        // at the fork, and must then fail the test instead of hanging it.
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child is running, so the condition can be
        // polled and holds once the child has ended.
        const bool exited = eventually([&] { return waitpid(child, &status, WNOHANG) == child; });
        if (!exited) {
            ::kill(child, SIGKILL);
            // Collects the killed child, which would otherwise stay behind as a zombie.
            waitpid(child, &status, 0);
        }
        ASSERT_TRUE(exited) << "the writing child did not finish";
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // The dns key is asked for only where the folder existed beforehand. In the first row it
        // may have come and gone before watching could begin.
        EXPECT_TRUE(eventually([&] {
            return changes.contains(ipv4) && (!row.folderThere || changes.contains(dns));
        })) << changes.all().join(QLatin1Char(' ')).toStdString();
        EXPECT_FALSE(changes.contains(proxies));
        // Ends the watch before changes goes out of scope at the end of this round, since the
        // handler points into it.
        ASSERT_FALSE(m_store.setNotificationKeys({}, {}, nullptr).failed());
    }
}

TEST_F(QFDynamicStoreTest, InterfaceKeysComeFromTheKernelAndFollowIt) {
    if (!canUseNetworkNamespaces()) {
        GTEST_SKIP() << "needs root and /dev/net/tun";
    }
    runInNetworkNamespace([this] {
        // Made inside the namespace function, and the watch that points to it is ended on the last
        // line of the same function.
        Changes changes;
        ASSERT_FALSE(
            m_store
                .setNotificationKeys({}, {QStringLiteral("State:/Network/Interface/utun10/.*")},
                                     changes.handler())
                .failed());
        auto opened = QFTunDevice::open(QFTunDevice::Kind::Utun, 10);
        ASSERT_TRUE(opened.ok());
        // The descriptor keeps the device alive, so it is held here until the test drops it on
        // purpose.
        QFFileDescriptor device = std::move(opened).value().descriptor;
        auto tools = QFNetworkTools::instance();
        ASSERT_EQ(tools->ifconfig(QString::fromLatin1("utun10 10.8.0.2 10.8.0.1 netmask "
                                                      "255.255.255.0 add")
                                      .split(QLatin1Char(' '))),
                  0);
        ASSERT_EQ(tools->ifconfig({QStringLiteral("utun10"), QStringLiteral("inet6"),
                                   QStringLiteral("fd00::2/64")}),
                  0);
        ASSERT_EQ(tools->ifconfig({QStringLiteral("utun10"), QStringLiteral("up")}), 0);

        // Nothing has been stored under this key with setValue. The value reflects the addresses
        // just given to the interface.
        const QVariantMap ipv4 =
            m_store.value(QStringLiteral("State:/Network/Interface/utun10/IPv4")).toMap();
        EXPECT_EQ(ipv4.value(QStringLiteral("Addresses")).toStringList(),
                  QStringList{QStringLiteral("10.8.0.2")});
        EXPECT_EQ(ipv4.value(QStringLiteral("DestAddresses")).toStringList(),
                  QStringList{QStringLiteral("10.8.0.1")});
        EXPECT_EQ(ipv4.value(QStringLiteral("SubnetMasks")).toStringList(),
                  QStringList{QStringLiteral("255.255.255.0")});
        const QVariantMap ipv6 =
            m_store.value(QStringLiteral("State:/Network/Interface/utun10/IPv6")).toMap();
        // Looks for the address in the list and does not compare the whole list, as the kernel may
        // add a link-local address of its own.
        EXPECT_TRUE(ipv6.value(QStringLiteral("Addresses"))
                        .toStringList()
                        .contains(QStringLiteral("fd00::2")));
        EXPECT_TRUE(m_store.keyList(QStringLiteral("State:/Network/Interface/.*/IPv4"))
                        .contains(QStringLiteral("State:/Network/Interface/utun10/IPv4")));
        // Values can be read at once, but changes are reported from the watcher's thread, so the
        // report is waited for.
        EXPECT_TRUE(eventually([&] {
            return changes.contains(QStringLiteral("State:/Network/Interface/utun10/IPv4"));
        }));

        ASSERT_EQ(tools->route({QStringLiteral("add"), QStringLiteral("default"),
                                QStringLiteral("10.8.0.1")}),
                  0);
        EXPECT_EQ(m_store.value(QStringLiteral("State:/Network/Global/IPv4")).toMap(),
                  (QVariantMap{{QStringLiteral("PrimaryInterface"), QStringLiteral("utun10")},
                               {QStringLiteral("Router"), QStringLiteral("10.8.0.1")}}));

        device.reset(); // the device goes away with its descriptor
        // Read without waiting: once the descriptor is closed, the key must have no value straight
        // away.
        EXPECT_FALSE(
            m_store.value(QStringLiteral("State:/Network/Interface/utun10/IPv4")).isValid());
        ASSERT_FALSE(m_store.setNotificationKeys({}, {}, {}).failed());
    });
}
