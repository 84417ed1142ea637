// The connection update feed: its schedule, its reply, its package, and whole checks against a
// loopback HTTPS server the test's own CA vouches for.
#include "app/core/updates/VPPConnectionUpdate.h"
#include "app/core/certificates/Certificate.h"
#include "app/core/connections/VPNConnectionManager.h"
#include "app/core/connections/VPNGUIConnection.h"
#include "app/core/menu/MenuObject.h"
#include "app/core/updates/ConnectionUpdateFeed.h"
#include "app/core/updates/ConnectionUpdatePackage.h"
#include "framework/config/QFVPNConfiguration.h"
#include "framework/config/preferences/QFPreferences.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/net/LocalHttpServer.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/signing/TestPKI.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace {

using namespace std::chrono_literals;

// Pins down when an update check fetches, what it accepts and what it stores afterwards. The
// static functions are tried directly with tables of input; the fixture then drives a client from
// programHasStarted to the outcome text of checkFinished, with the clock, the route and the
// applying step replaced by hooks. The preferences carry state between test and client: address,
// check times and version must be in place before the check starts, and are read back once the
// outcome is in. Check times are counted from one fixed now, so the limits can be hit to the
// second.
constexpr qint64 kNow = 1'800'000'000;
constexpr qint64 kDay = 86400;

// The rows sit on both sides of each limit. An hour must have passed since the last check (3599
// seconds are too few, 3600 enough), and the last success must be a full day old through a tunnel
// or three days old without one. One second less refuses the fetch.
TEST(VPPConnectionUpdateScheduleTest, ChecksComeAsTheTimesAndTheRouteAllow) {
    struct Case {
        const char* name;
        qint64 lastCheck;
        qint64 lastSuccess;
        bool tunnel;
        bool fetch;
        // The last check and last success to store, in that order; empty when the stored times
        // stay as they are. The first-use pair is already an hour and a day old, so a check
        // through a tunnel would be due at once, while one without a tunnel waits two more days.
        std::optional<std::pair<qint64, qint64>> newTimes;
    } const cases[] = {
        {"first use without a tunnel: times set, nothing fetched", 0, 0, false, false,
         std::make_pair(kNow - 3600, kNow - kDay)},
        {"first use through a tunnel", 0, 0, true, true, std::nullopt},
        {"checked within the hour", kNow - 3599, 0, true, false, std::nullopt},
        {"tunnel, success a day ago", kNow - 3600, kNow - kDay, true, true, std::nullopt},
        {"tunnel, success under a day ago", kNow - 3600, kNow - kDay + 1, true, false,
         std::nullopt},
        {"no tunnel, success under three days ago", kNow - 3600, kNow - 3 * kDay + 1, false, false,
         std::nullopt},
        {"no tunnel, success three days ago", kNow - 3600, kNow - 3 * kDay, false, true,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decision =
            VPPConnectionUpdate::decideCheck(kNow, c.lastCheck, c.lastSuccess, c.tunnel);
        EXPECT_EQ(decision.fetch, c.fetch);
        EXPECT_EQ(decision.newTimes, c.newTimes);
    }
    // A match need not start the name, as "1utun1" shows. Containing "tun" is not enough either:
    // "tunnel0" is refused below.
    for (const char* name : {"utun3", "tun0", "tap12", "ppp0", "1utun1"}) {
        EXPECT_TRUE(VPPConnectionUpdate::isTunnelInterface(QString::fromLatin1(name))) << name;
    }
    for (const char* name : {"en0", "eth0", "", "tunnel0", "wg0"}) {
        EXPECT_FALSE(VPPConnectionUpdate::isTunnelInterface(QString::fromLatin1(name))) << name;
    }
    // The port stays part of the host; scheme and path are dropped.
    EXPECT_EQ(VPPConnectionUpdate::feedHost(QStringLiteral("https://feed.test:8443/feed.xml")),
              QStringLiteral("feed.test:8443"));
}

// The reply is searched for its two elements rather than parsed as XML, so trailing rubbish does
// no harm and the first of a repeated element wins. Both must be usable or there is no feed at
// all: a version that is no number, one too large for qint64, or an empty address each refuse it.
TEST(ConnectionUpdateFeedTest, TheFirstVersionAndAddressAreRead) {
    struct Case {
        const char* document;
        std::optional<qint64> version;
        const char* address;
    } const cases[] = {
        {"<feed><version>7</version><packageAddress>https://a.test/p.tgz</packageAddress>"
         "<version>9</version></feed>",
         7, "https://a.test/p.tgz"},
        {"<version>7</version><packageAddress>https://a.test/1</packageAddress>"
         "<packageAddress>https://a.test/2</packageAddress> not even XML <",
         7, "https://a.test/1"},
        {"<version>7</version>", std::nullopt, ""},
        {"<version>x</version><packageAddress>https://a.test/</packageAddress>", std::nullopt, ""},
        {"<version>99999999999999999999999</version><packageAddress>h</packageAddress>",
         std::nullopt, ""},
        {"<version>3</version><packageAddress></packageAddress>", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        const auto feed = ConnectionUpdateFeed::feedWithData(QByteArray(c.document));
        // Must stop the test on a mismatch, because c.version is dereferenced below on the
        // strength of feed alone.
        ASSERT_EQ(feed.has_value(), c.version.has_value());
        if (feed) {
            EXPECT_EQ(feed->version, *c.version);
            EXPECT_EQ(feed->packageAddress, QString::fromLatin1(c.address));
        }
    }
}

/// Makes packages with Debian's tar in a folder of the test's own.
class PackageMaker {
public:
    /// A folder "folder" with one profile, packed with `options` (e.g. "-czf").
    QByteArray pack(const QStringList& options, const QStringList& extra = {},
                    const QByteArray& text =
                        "#tolvane name Updated\n#tolvane autoupdate true\nremote vpn.test\n") {
        // The same folder serves every call, so a second pack overwrites the profile of the first.
        QDir().mkpath(m_folder.filePath(QStringLiteral("folder/1")));
        QFile profile(m_folder.filePath(QStringLiteral("folder/1/config.conf")));
        if (profile.open(QIODevice::WriteOnly)) {
            profile.write(text);
        }
        profile.close();
        const QString output = m_folder.filePath(QStringLiteral("package"));
        // Without this, a tar that fails to start would hand back the package of the previous call
        // instead of an empty one.
        QFile::remove(output);
        QProcess tar;
        // Makes the entry names relative, as in folder/1/config.conf.
        tar.setWorkingDirectory(m_folder.path());
        // The options must end in "f", since the output name follows them directly. The extra
        // options have to come before the folder they act on, e.g. tar -czf package
        // --exclude=config.conf folder.
        tar.start(QStringLiteral("/bin/tar"),
                  options + QStringList{output} + extra + QStringList{QStringLiteral("folder")});
        tar.waitForFinished(10'000);
        QFile packed(output);
        return packed.open(QIODevice::ReadOnly) ? packed.readAll() : QByteArray();
    }

private:
    QTemporaryDir m_folder;
};

TEST(ConnectionUpdatePackageTest, OnlyAPlainGzipTarUnpacks) {
    PackageMaker maker;
    QTemporaryDir target;
    // The result is the path of the package's top folder inside the target, not the target itself.
    const QFResult<QString> unpacked =
        ConnectionUpdatePackage::unpack(maker.pack({QStringLiteral("-czf")}), target.path());
    ASSERT_TRUE(unpacked.ok()) << unpacked.error().message.toStdString();
    EXPECT_EQ(unpacked.value(), target.filePath(QStringLiteral("folder")));
    EXPECT_TRUE(QFileInfo::exists(target.filePath(QStringLiteral("folder/1/config.conf"))));

    // The two entries that leave the folder need -P, or tar would strip the leading "../" or "/"
    // while packing and the archive would be harmless. The transform puts the prefix before each
    // name, giving ../folder/1/config.conf for the first. The cut package still begins like gzip
    // but ends long before its data does.
    struct Case {
        const char* name;
        QByteArray package;
    } const refused[] = {
        {"not an archive", QByteArray("<html>error page</html>")},
        {"an empty body", QByteArray()},
        {"a tar without gzip", maker.pack({QStringLiteral("-cf")})},
        {"an entry that climbs out",
         maker.pack({QStringLiteral("-czPf")}, {QStringLiteral("--transform=s,^,../,")})},
        {"an absolute entry",
         maker.pack({QStringLiteral("-czPf")},
                    {QStringLiteral("--transform=s,^,") + target.path() + QStringLiteral("/,")})},
        {"cut short", maker.pack({QStringLiteral("-czf")}).left(60)},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each row, so nothing left by an earlier one can influence the result.
        QTemporaryDir folder;
        EXPECT_FALSE(ConnectionUpdatePackage::unpack(c.package, folder.path()).ok());
    }
    // A climbing entry would land beside the folder it was unpacked into. Both temporary folders
    // share one parent, so looking next to the target is enough.
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(target.path()).path() + QStringLiteral("/folder")))
        << "nothing was written outside";
}

// Gives each test a listening server, version 5 stored and a check that is due. A test serves its
// replies, makes a client and runs check(), then compares the outcome, the stored values and what
// the server saw.
class VPPConnectionUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The environment comes before the reset, so that preferences made afterwards find the
        // test's own folders.
        qputenv("XDG_CONFIG_HOME", m_root.file(QStringLiteral("config")).toUtf8());
        qputenv("XDG_RUNTIME_DIR", m_root.path().toUtf8());
        QFPreferences::resetSharedPreferences();
        ASSERT_TRUE(m_server.listening());
        setPreference(VPPConnectionUpdate::kAddressKey, m_server.url(QStringLiteral("/feed.xml")));
        // Checked before, never successfully: due now, not through a tunnel.
        setPreference(VPPConnectionUpdate::kLastCheckKey, kNow - 4 * kDay);
        // Zero lies far beyond the three days needed without a tunnel. The last check must not be
        // zero as well, or this would count as a first use and nothing would be fetched.
        setPreference(VPPConnectionUpdate::kLastSuccessfulCheckKey, 0);
        setPreference(VPPConnectionUpdate::kVersionKey, 5);
    }
    void TearDown() override {
        QFPreferences::resetSharedPreferences();
        qunsetenv("XDG_CONFIG_HOME");
        // Set by single tests, as is the cache folder below; cleared here so they do not leak into
        // later tests even when an assertion ends a test early.
        qunsetenv("XDG_DATA_HOME");
        qunsetenv("XDG_RUNTIME_DIR");
        qunsetenv("XDG_CACHE_HOME");
    }
    static void setPreference(const char* key, const QVariant& value) {
        QFPreferences::userPreferences()->setObject(value, QString::fromLatin1(key));
    }
    void serveFeed(qint64 version, const QString& packagePath = QStringLiteral("/package.tgz")) {
        m_server.setResponse("/feed.xml",
                             {200, QStringLiteral("<feed><version>%1</version><packageAddress>%2"
                                                  "</packageAddress></feed>")
                                       .arg(version)
                                       .arg(m_server.url(packagePath))
                                       .toUtf8()});
    }
    // A client for which no connection is connecting and the route leaves through en0, which is no
    // tunnel, so the three-day limit applies. `apply`, when given, decides the result in place of
    // `applies`. The hooks hold the fixture's address, so the client must be gone before the
    // fixture is.
    std::shared_ptr<VPPConnectionUpdate>
    makeClient(bool applies = true, std::function<bool(const QString&)> apply = {}) {
        VPPConnectionUpdate::Hooks hooks;
        hooks.connectionInConnectingState = [] { return false; };
        hooks.routeInterface = [](const QString&) { return QStringLiteral("en0"); };
        hooks.applyPackage = [this, applies, apply](const QString& folder) {
            {
                // The inner block releases the lock before `apply` runs. Whether the profile
                // exists is recorded now because the folder is removed after the check.
                const std::scoped_lock lock(m_appliedLock);
                m_appliedFolders.append(folder);
                m_appliedProfiles.append(
                    QFileInfo::exists(folder + QStringLiteral("/1/config.conf")));
            }
            return apply ? apply(folder) : applies;
        };
        hooks.now = [] { return kNow; };
        // The server sends its leaf and intermediate but not the root, so the client can complete
        // the chain only with this certificate.
        hooks.additionalTrustedCA = Certificate::withPEM(m_pki.root.pem());
        hooks.unpackDelay = 0ms;
        return VPPConnectionUpdate::connectionUpdate(std::move(hooks));
    }
    /// One whole check; the outcome it ended with.
    QString check(VPPConnectionUpdate& client) {
        QString outcome;
        // Connected before the start, so an outcome reported at once, such as "not due", is not
        // missed. The lambda refers to the local `outcome`, so a client is good for one call of
        // check().
        QObject::connect(&client, &VPPConnectionUpdate::checkFinished, &client,
                         [&](const QString& text) { outcome = text; });
        client.programHasStarted();
        // After 20 seconds the expectation fails and the outcome returned is empty.
        EXPECT_TRUE(eventuallyServingEvents([&] { return !outcome.isEmpty(); }, 20s));
        return outcome;
    }
    qint64 stored(const char* key) const {
        return QFPreferences::userPreferences()->integerForKey(QString::fromLatin1(key));
    }
    QStringList appliedFolders() {
        const std::scoped_lock lock(m_appliedLock);
        return m_appliedFolders;
    }

    TemporaryRoot m_root;
    TestPKI m_pki;
    // Built from m_pki, which therefore has to stay declared above it.
    LocalHttpServer m_server{(m_pki.addressLeaf.pem() + m_pki.intermediate.pem()).toUtf8(),
                             m_pki.addressLeaf.keyPEM().toUtf8()};
    PackageMaker m_maker;
    std::mutex m_appliedLock; // guards the two lists below (the unpacking thread appends)
    QStringList m_appliedFolders;
    // Runs parallel to m_appliedFolders: whether the profile was in the folder at the moment of
    // applying.
    QList<bool> m_appliedProfiles;
};

TEST_F(VPPConnectionUpdateTest, ANewerPackageIsDownloadedUnpackedAndApplied) {
    serveFeed(6);
    m_server.setResponse("/package.tgz", {200, m_maker.pack({QStringLiteral("-czf")})});
    const auto client = makeClient();
    EXPECT_EQ(check(*client), QStringLiteral("applied"));
    // Must stop the test when nothing was applied, since first() on an empty list is invalid.
    ASSERT_EQ(appliedFolders().size(), 1);
    EXPECT_TRUE(appliedFolders().first().endsWith(QStringLiteral("/folder")));
    // The profile was there during applying and the folder is gone afterwards, so removal comes
    // after the apply hook has returned.
    EXPECT_EQ(m_appliedProfiles, QList<bool>{true});
    EXPECT_FALSE(QFileInfo::exists(appliedFolders().first())) << "the temporary folder is removed";
    EXPECT_EQ(stored(VPPConnectionUpdate::kVersionKey), 6);
    EXPECT_EQ(stored(VPPConnectionUpdate::kLastCheckKey), kNow);
    EXPECT_EQ(stored(VPPConnectionUpdate::kLastSuccessfulCheckKey), kNow);
}

// The three stored values move separately. The last check moves on each attempt here, the last
// success as soon as the feed is usable, and the version only once a package is applied. So after
// a broken feed the next try is due in an hour, but after a broken package it is due in three days
// without a tunnel.
TEST_F(VPPConnectionUpdateTest, WhatDoesNotApplyLeavesTheVersion) {
    struct Case {
        const char* name;
        std::function<void()> serve;
        bool applies;
        const char* outcome;
        qint64 lastSuccess; ///< stored afterwards
        int requests;       ///< the server saw
    } const cases[] = {
        {"the same version", [&] { serveFeed(5); }, true, "up to date", kNow, 1},
        {"an older version", [&] { serveFeed(4); }, true, "up to date", kNow, 1},
        {"a broken feed",
         [&] {
             // Version 6 is newer than 5, but without an address the feed counts as unusable and
             // the last success stays zero.
             m_server.setResponse("/feed.xml", {200, "<feed><version>6</version></feed>"});
         },
         true, "feed unusable", 0, 1},
        {"a feed error page",
         [&] {
             m_server.setResponse("/feed.xml", {404, "gone"});
         },
         true, "feed unusable", 0, 1},
        {"a broken package",
         [&] {
             serveFeed(6);
             m_server.setResponse("/package.tgz", {200, "<html>not a package</html>"});
         },
         true, "invalid package", kNow, 2},
        {"a package that cannot be applied",
         [&] {
             serveFeed(6);
             m_server.setResponse("/package.tgz", {200, m_maker.pack({QStringLiteral("-czf")})});
         },
         false, "not applied", kNow, 2},
        {"a download address that is not HTTPS",
         [&] {
             // The address is refused before anything is requested from it, hence one request. The
             // feed itself was readable, so the last success still moves.
             m_server.setResponse("/feed.xml", {200, "<version>6</version><packageAddress>"
                                                     "http://127.0.0.1/p.tgz</packageAddress>"});
         },
         true, "package not HTTPS", kNow, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalHttpServer::Response none{404, "missing"};
        // The rows share one server, so the package of an earlier row has to be replaced before
        // c.serve() sets up this one.
        m_server.setResponse("/package.tgz", none);
        // The previous row's check stored kNow here; left alone, it would make this row "not due".
        setPreference(VPPConnectionUpdate::kLastCheckKey, kNow - 4 * kDay);
        setPreference(VPPConnectionUpdate::kLastSuccessfulCheckKey, 0);
        // The server's list keeps growing from row to row, so only the difference belongs to this
        // one.
        const qsizetype before = m_server.requests().size();
        c.serve();
        const auto client = makeClient(c.applies);
        EXPECT_EQ(check(*client), QString::fromLatin1(c.outcome));
        EXPECT_EQ(stored(VPPConnectionUpdate::kVersionKey), 5) << "the version stays";
        EXPECT_EQ(stored(VPPConnectionUpdate::kLastCheckKey), kNow);
        EXPECT_EQ(stored(VPPConnectionUpdate::kLastSuccessfulCheckKey), c.lastSuccess);
        EXPECT_EQ(m_server.requests().size() - before, c.requests);
    }
}

TEST_F(VPPConnectionUpdateTest, AFolderThatCannotBeMadeAppliesNothing) {
    serveFeed(6);
    m_server.setResponse("/package.tgz", {200, m_maker.pack({QStringLiteral("-czf")})});
    // User folders whose path leaves no room for the new folder's name (PATH_MAX).
    QString deep = m_root.path();
    // Ends at 4080 or 4081 characters: from 30, twenty rounds of 201 give 4050, and the last adds
    // a slash and 30 letters. That is still short enough to create, but leaves at most 15
    // characters below the 4096 of PATH_MAX, which includes the final null. Names of 200 stay
    // under the 255 allowed for one component.
    while (deep.size() < 4080) {
        deep += QLatin1Char('/') +
                QString(std::min<qsizetype>(200, 4080 - deep.size()), QLatin1Char('d'));
    }
    ASSERT_TRUE(QDir().mkpath(deep));
    // Both variables lead to the deep path, so neither offers a place with room.
    qputenv("XDG_RUNTIME_DIR", deep.toUtf8());
    qputenv("XDG_CACHE_HOME", deep.toUtf8());
    const auto client = makeClient();
    EXPECT_EQ(check(*client), QStringLiteral("no folder"));
    EXPECT_TRUE(appliedFolders().isEmpty());
    EXPECT_EQ(stored(VPPConnectionUpdate::kVersionKey), 5);
}

TEST_F(VPPConnectionUpdateTest, AServerTheTrustRulesRejectNeverSeesTheRequest) {
    // This server sends its own root along with its leaf; a root that merely arrives with the
    // chain earns no trust.
    LocalHttpServer stranger((m_pki.strangerLeaf.pem() + m_pki.strangerRoot.pem()).toUtf8(),
                             m_pki.strangerLeaf.keyPEM().toUtf8());
    setPreference(VPPConnectionUpdate::kAddressKey, stranger.url(QStringLiteral("/feed.xml")));
    const auto client = makeClient();
    EXPECT_EQ(check(*client), QStringLiteral("request failed"));
    // The connection fails during the TLS handshake, before the feed request is sent.
    EXPECT_TRUE(stranger.requests().isEmpty());
    EXPECT_EQ(stored(VPPConnectionUpdate::kLastCheckKey), kNow) << "counted as an attempt";
    EXPECT_EQ(stored(VPPConnectionUpdate::kVersionKey), 5);
}

TEST_F(VPPConnectionUpdateTest, FirstUseWithoutATunnelFetchesNothing) {
    // With the last success already zero from SetUp, this makes it a first use. The feed offers a
    // newer version, so the empty request list shows that the schedule alone held the check back.
    setPreference(VPPConnectionUpdate::kLastCheckKey, 0);
    serveFeed(6);
    const auto client = makeClient();
    EXPECT_EQ(check(*client), QStringLiteral("not due"));
    EXPECT_TRUE(m_server.requests().isEmpty());
    EXPECT_EQ(stored(VPPConnectionUpdate::kLastCheckKey), kNow - 3600);
    EXPECT_EQ(stored(VPPConnectionUpdate::kLastSuccessfulCheckKey), kNow - kDay);
}

TEST_F(VPPConnectionUpdateTest, ThePackageReplacesTheManagersUpdatableConnections) {
    // Has to be set before the manager is asked for, so that it reads the profiles written below.
    qputenv("XDG_DATA_HOME", m_root.file(QStringLiteral("data")).toUtf8());
    setPreference("ConnectionOrder", QVariantList());
    const QString profiles = m_root.file(QStringLiteral("data/TolvaneVPP/OstrelleSSL"));
    // Only the first profile is marked for automatic update, so a package may replace "Old" but
    // must leave "Keep" alone.
    const std::pair<const char*, QByteArray> profilesOnDisk[] = {
        {"1", "#tolvane name Old\n#tolvane autoupdate true\nremote old.test\n"},
        {"2", "#tolvane name Keep\nremote keep.test\n"},
    };
    for (const auto& [id, text] : profilesOnDisk) {
        QDir().mkpath(profiles + QLatin1Char('/') + QLatin1String(id));
        QFile file(profiles + QLatin1Char('/') + QLatin1String(id) +
                   QStringLiteral("/config.conf"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    const auto manager = VPNConnectionManager::manager();
    // Made before the checks, so its size at the end shows whether the menu followed the change of
    // connections.
    const auto tree = manager->createMenuStructure(nullptr, nullptr, nullptr, nullptr);
    // Sorted, so the comparison does not depend on the manager's order.
    const auto names = [&] {
        QStringList all;
        for (const auto& connection : manager->connections()) {
            all.append(connection->getName());
        }
        all.sort();
        return all;
    };
    // Carries no autoupdate line on purpose: the last expectations show that applying a package
    // adds the mark.
    const QByteArray vendor =
        "#tolvane protocol ostrellessl\n#tolvane name Updated\nremote new.test\n";

    // The order of the rows matters. The first package is a sound archive whose folder/1 is empty,
    // so it unpacks and is refused only on applying. That leaves version 5 and "Old" in place, and
    // version 6 is still newer when the second row offers it.
    struct Case {
        const char* name;
        QByteArray package;
        const char* outcome;
        qint64 version;
        QStringList connections;
    } const cases[] = {
        {"a package without a profile",
         m_maker.pack({QStringLiteral("-czf")}, {QStringLiteral("--exclude=config.conf")}, vendor),
         "not applied",
         5,
         {QStringLiteral("Keep"), QStringLiteral("Old")}},
        {"a package with a profile",
         m_maker.pack({QStringLiteral("-czf")}, {}, vendor),
         "applied",
         6,
         {QStringLiteral("Keep"), QStringLiteral("Updated")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setPreference(VPPConnectionUpdate::kLastCheckKey, kNow - 4 * kDay);
        setPreference(VPPConnectionUpdate::kLastSuccessfulCheckKey, 0);
        serveFeed(6);
        m_server.setResponse("/package.tgz", {200, c.package});
        // The real manager decides here, so its false for a package without a profile becomes "not
        // applied".
        const auto client = makeClient(true, [&](const QString& folder) {
            return manager->processUpdatedConnections(folder);
        });
        EXPECT_EQ(check(*client), QString::fromLatin1(c.outcome));
        EXPECT_EQ(stored(VPPConnectionUpdate::kVersionKey), c.version);
        EXPECT_EQ(names(), c.connections);
    }
    const auto updated = manager->getConnectionByDisplayName(QStringLiteral("Updated"));
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->getVPNConfiguration().getFirstParameterForMetaCommand(
                  QStringLiteral("autoupdate")),
              QStringLiteral("true"))
        << "replaced again by the next package";
    // One entry for "Keep" and one for "Updated": the old connection was replaced, not joined by a
    // third.
    EXPECT_EQ(tree->getSubObjects().size(), 2);
}

} // namespace
