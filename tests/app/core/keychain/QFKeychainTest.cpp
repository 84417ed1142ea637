// The keychain against a real Secret Service: gnome-keyring inside a private session bus, started
// by the test's registration (tests/app/with-secret-service). Elsewhere these tests skip.
#include "app/core/keychain/QFKeychain.h"
#include "app/core/keychain/QFSecretService.h"
#include "framework/net/QFCertificate.h"
#include "framework/net/QFIdentity.h"
#include "tests/app/core/keychain/KeyringLock.h"
#include "tests/support/system/signing/TestPKI.h"

#include <gtest/gtest.h>

namespace {

// Only "ostr" of this appears in the stored service text, so another protocol with the same
// beginning can yield the same text.
const QString kProtocol = QStringLiteral("ostrellessl");

// Gives each test an empty store in the private Secret Service. The tests write and read through
// `QFKeychain`, and look at the raw items through `QFSecretService` where the stored form matters:
// how many items there are and which attributes they carry.
class QFKeychainTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to come before the removal below, which would otherwise empty these kinds of item in
        // whatever Secret Service the session offers.
        if (qEnvironmentVariableIsEmpty("PATHMOOR_SECRET_SERVICE")) {
            GTEST_SKIP() << "needs the private Secret Service of tests/app/with-secret-service";
        }
        // Each test starts from an empty store.
        for (auto kind : {QFSecretService::Kind::generic, QFSecretService::Kind::internet,
                          QFSecretService::Kind::identity}) {
            // An empty attribute filter matches all items of the kind.
            ASSERT_TRUE(QFSecretService::remove(kind, {}).ok());
        }
    }
    // Returns a value, so it cannot use a fatal assertion: a failed search is reported and then
    // reads as an empty list.
    static QList<QFSecretService::Item> genericItems() {
        auto found = QFSecretService::search(QFSecretService::Kind::generic, {});
        EXPECT_TRUE(found.ok());
        return found.ok() ? found.value() : QList<QFSecretService::Item>{};
    }
};

TEST_F(QFKeychainTest, StoresAPairUnderTheConnectionsServiceAndUpdatesItInPlace) {
    EXPECT_FALSE(QFKeychain::usernamePasswordWithProtocol(kProtocol, QStringLiteral("Office"),
                                                          QStringLiteral("1")));
    QFKeychain::setUsernameAndPassword(QStringLiteral("alice"), QStringLiteral("s3cret"), kProtocol,
                                       QStringLiteral("Office"), QStringLiteral("1"));
    auto items = genericItems();
    // A pair is kept as two items, one for the user name and one for the password, which share
    // service and connection and differ in their account. The count is asserted because the loop
    // below would pass on an empty list.
    ASSERT_EQ(items.size(), 2);
    for (const auto& item : items) {
        EXPECT_EQ(item.attributes.value(QStringLiteral("service")),
                  QStringLiteral("Tolvane/Office/ostr"));
        EXPECT_EQ(item.attributes.value(QStringLiteral("connection")), QStringLiteral("1"));
    }
    // Another user name for the same connection replaces the old one, since the user name is a
    // stored secret and not part of what the items are found by.
    QFKeychain::setUsernameAndPassword(QStringLiteral("bob"), QStringLiteral(""), kProtocol,
                                       QStringLiteral("Office"), QStringLiteral("1"));
    EXPECT_EQ(genericItems().size(), 2) << "stored again: updated, nothing added";
    const auto read = QFKeychain::usernamePasswordWithProtocol(kProtocol, QStringLiteral("Office"),
                                                               QStringLiteral("1"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->username, QStringLiteral("bob"));
    EXPECT_EQ(read->password, QStringLiteral("")) << "an empty password reads back empty";
    // Needed besides the comparison above: a null QString compares equal to an empty one, so only
    // this tells a stored empty password from none.
    EXPECT_FALSE(read->password.isNull());

    // Only the user name left: the pair reads as missing.
    ASSERT_TRUE(QFSecretService::remove(QFSecretService::Kind::generic,
                                        {{QStringLiteral("account"), QStringLiteral("password")}})
                    .ok());
    EXPECT_FALSE(QFKeychain::usernamePasswordWithProtocol(kProtocol, QStringLiteral("Office"),
                                                          QStringLiteral("1")));
}

TEST_F(QFKeychainTest, SecretsAreReadWhole) {
    // Longer than 1,023 bytes, with multi-byte characters across that boundary.
    QString password =
        QString(1022, QLatin1Char('p')) + QStringLiteral("ééé€€€") + QString(600, QLatin1Char('q'));
    QFKeychain::setUsernameAndPassword(QStringLiteral("ünïcödé"), password, kProtocol,
                                       QStringLiteral("Long"), QStringLiteral("2"));
    const auto read = QFKeychain::usernamePasswordWithProtocol(kProtocol, QStringLiteral("Long"),
                                                               QStringLiteral("2"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->password, password);
    EXPECT_EQ(read->username, QStringLiteral("ünïcödé"));
}

TEST_F(QFKeychainTest, ConnectionsOfOneNameNeverShareOrDeleteEachOthersCredentials) {
    QFKeychain::setUsernameAndPassword(QStringLiteral("alice"), QStringLiteral("a-pass"), kProtocol,
                                       QStringLiteral("VPN"), QStringLiteral("1"));
    // The protocol differs, but it begins with the same four letters, so both connections get the
    // service text "Tolvane/VPN/ostr" and only the connection's identifier separates them.
    QFKeychain::setUsernameAndPassword(QStringLiteral("bob"), QStringLiteral("b-pass"),
                                       QStringLiteral("ostrelle-other"), QStringLiteral("VPN"),
                                       QStringLiteral("2"));
    EXPECT_EQ(QFKeychain::usernamePasswordWithProtocol(kProtocol, QStringLiteral("VPN"),
                                                       QStringLiteral("1"))
                  ->password,
              QStringLiteral("a-pass"));
    // Read with the other protocol than it was stored with, and still found: the shortened
    // protocol and the identifier agree.
    EXPECT_EQ(QFKeychain::usernamePasswordWithProtocol(kProtocol, QStringLiteral("VPN"),
                                                       QStringLiteral("2"))
                  ->password,
              QStringLiteral("b-pass"))
        << "same service text, another connection";
    // A deletion that went by the service text alone would take bob's pair as well.
    QFKeychain::deleteUsernamePasswordWithProtocol(kProtocol, QStringLiteral("VPN"),
                                                   QStringLiteral("1"));
    EXPECT_FALSE(QFKeychain::usernamePasswordWithProtocol(kProtocol, QStringLiteral("VPN"),
                                                          QStringLiteral("1")));
    EXPECT_TRUE(QFKeychain::usernamePasswordWithProtocol(kProtocol, QStringLiteral("VPN"),
                                                         QStringLiteral("2")));
    // A renamed connection finds nothing under its new name.
    EXPECT_FALSE(QFKeychain::usernamePasswordWithProtocol(kProtocol, QStringLiteral("VPN 2"),
                                                          QStringLiteral("2")));
}

TEST_F(QFKeychainTest, TypedPasswordsAndTheUpdateFeed) {
    // A typed password is a single item without a user name; its type becomes part of the account.
    QFKeychain::setPasswordWithType(QStringLiteral("key-pass"), QStringLiteral("Private Key"),
                                    kProtocol, QStringLiteral("Office"), QStringLiteral("1"));
    EXPECT_EQ(QFKeychain::passwordWithType(QStringLiteral("Private Key"), kProtocol,
                                           QStringLiteral("Office"), QStringLiteral("1")),
              QStringLiteral("key-pass"));
    EXPECT_EQ(genericItems().first().attributes.value(QStringLiteral("account")),
              QStringLiteral("password:Private Key"));
    QFKeychain::deletePasswordWithType(QStringLiteral("Private Key"), kProtocol,
                                       QStringLiteral("Office"), QStringLiteral("1"));
    // Null, not merely empty, is how this call reports a missing password.
    EXPECT_TRUE(QFKeychain::passwordWithType(QStringLiteral("Private Key"), kProtocol,
                                             QStringLiteral("Office"), QStringLiteral("1"))
                    .isNull());

    // The update feed uses the same storage with a fixed name and no connection identifier, so an
    // empty identifier must work for writing and for reading.
    QFKeychain::setUsernameAndPassword(QStringLiteral("feed"), QStringLiteral("pw"),
                                       QStringLiteral("updt"),
                                       QStringLiteral("ConnectionAutoUpdate"), QString());
    // The typed password is gone by now, so both items belong to the feed, and whichever comes
    // first carries this service.
    EXPECT_EQ(genericItems().first().attributes.value(QStringLiteral("service")),
              QStringLiteral("Tolvane/ConnectionAutoUpdate/updt"));
    EXPECT_TRUE(QFKeychain::usernamePasswordWithProtocol(
        QStringLiteral("updt"), QStringLiteral("ConnectionAutoUpdate"), QString()));
}

TEST_F(QFKeychainTest, ProxyCredentialsAreUpdatedWhenTheyExist) {
    // Unlike a connection's pair, a proxy's pair with an empty password leaves no entry behind.
    QFKeychain::setUsernamePasswordForHTTPProxy(QStringLiteral("carol"), QStringLiteral(""),
                                                QStringLiteral("proxy.test"), 3128);
    EXPECT_FALSE(QFKeychain::usernamePasswordForHTTPProxy(QStringLiteral("proxy.test"), 3128))
        << "an empty password is not stored";

    QFKeychain::setUsernamePasswordForHTTPProxy(QStringLiteral("carol"), QStringLiteral("one"),
                                                QStringLiteral("proxy.test"), 3128);
    // Same user, host and port as before, so the existing item takes the new password.
    QFKeychain::setUsernamePasswordForHTTPProxy(QStringLiteral("carol"), QStringLiteral("two"),
                                                QStringLiteral("proxy.test"), 3128);
    const auto http = QFKeychain::usernamePasswordForHTTPProxy(QStringLiteral("proxy.test"), 3128);
    ASSERT_TRUE(http);
    EXPECT_EQ(http->username, QStringLiteral("carol"));
    EXPECT_EQ(http->password, QStringLiteral("two"));
    auto internet = QFSecretService::search(QFSecretService::Kind::internet, {});
    ASSERT_TRUE(internet.ok());
    // One item holds the whole pair here, the user name as its account attribute and the password
    // as its secret; a second item would mean that the update had added instead of replaced.
    EXPECT_EQ(internet.value().size(), 1);

    EXPECT_FALSE(QFKeychain::usernamePasswordForSOCKSProxy(QStringLiteral("proxy.test"), 3128))
        << "another protocol";
    EXPECT_FALSE(QFKeychain::usernamePasswordForHTTPProxy(QStringLiteral("proxy.test"), 8080))
        << "another port";
    QFKeychain::setUsernamePasswordForSOCKSProxy(QStringLiteral("dave"), QStringLiteral("s"),
                                                 QStringLiteral("proxy.test"), 1080);
    const auto socks =
        QFKeychain::usernamePasswordForSOCKSProxy(QStringLiteral("proxy.test"), 1080);
    ASSERT_TRUE(socks);
    EXPECT_EQ(socks->username, QStringLiteral("dave"));
    // Filtered by account, because carol's item for the HTTP proxy is still in the store.
    internet = QFSecretService::search(QFSecretService::Kind::internet,
                                       {{QStringLiteral("account"), QStringLiteral("dave")}});
    ASSERT_TRUE(internet.ok());
    ASSERT_EQ(internet.value().size(), 1);
    // The trailing space belongs to the stored value; a search without it would be for another
    // protocol.
    EXPECT_EQ(internet.value().first().attributes.value(QStringLiteral("protocol")),
              QStringLiteral("sox "));
}

TEST_F(QFKeychainTest, IdentitiesAreFoundAgainByTheirUUID) {
    // With nothing stored the result is an empty optional, not a list of length zero.
    EXPECT_FALSE(QFKeychain::identities()) << "none: no list at all";
    TestPKI pki;
    // Key, leaf and intermediate go in as one PEM text, so the later comparison covers the chain
    // and not just the leaf.
    const auto identity = QFIdentity::identityWithPEMString(pki.leaf.keyPEM() + pki.leaf.pem() +
                                                            pki.intermediate.pem());
    ASSERT_TRUE(identity);
    const QByteArray first = QFKeychain::addIdentity(*identity, QStringLiteral("server.test"));
    // Adding the same identity again makes a second item instead of finding the first, which is
    // why the deletion below can remove one and leave the other.
    const QByteArray second = QFKeychain::addIdentity(*identity, QStringLiteral("server.test"));
    ASSERT_FALSE(first.isEmpty());
    ASSERT_NE(first, second) << "each identity has its own reference";

    const auto list = QFKeychain::identities();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2);
    EXPECT_EQ(list->first().label, QStringLiteral("server.test"));
    // The reference survives a trip through base64 (as a profile keeps it).
    const QByteArray remembered = QByteArray::fromBase64(first.toBase64());
    const auto found = QFKeychain::identityWithReference(remembered);
    ASSERT_TRUE(found);
    // Compared as DER, the encoded certificates themselves, so differences in PEM text play no
    // part.
    EXPECT_EQ(found->certificate()->certificatesAsDER(),
              identity->certificate()->certificatesAsDER());
    EXPECT_TRUE(found->secIdentityRef()) << "the key pairs with the certificate";

    EXPECT_TRUE(QFKeychain::deleteIdentity(first));
    EXPECT_FALSE(QFKeychain::identityWithReference(first));
    EXPECT_TRUE(QFKeychain::identityWithReference(second));
    // The second identity is still stored at this point, so this shows that an empty reference
    // matches nothing rather than anything.
    EXPECT_FALSE(QFKeychain::identityWithReference(QByteArray()));
}

/// The store behind a locked keyring, which the test's session cannot unlock again: these run
/// under their own registration (app_core_tests.LockedKeyringKeychainTest).
class LockedKeyringKeychainTest : public QFKeychainTest {};

// Takes the same two lookups through an open and then a locked keyring. The result has two layers:
// `ok()` says whether the store could answer, and the value inside says whether the identity
// exists.
TEST_F(LockedKeyringKeychainTest, AnIdentityBehindALockedKeyringIsUnreadableNotMissing) {
    TestPKI pki;
    const auto identity = QFIdentity::identityWithPEMString(pki.leaf.keyPEM() + pki.leaf.pem());
    ASSERT_TRUE(identity);
    const QByteArray reference = QFKeychain::addIdentity(*identity, QStringLiteral("Me"));
    ASSERT_FALSE(reference.isEmpty());
    const auto unlocked = QFKeychain::lookUpIdentity(reference);
    ASSERT_TRUE(unlocked.ok());
    EXPECT_TRUE(unlocked.value());
    // Must be asked before the lock, the only time the store can truthfully say that an item is
    // not there.
    const auto missing = QFKeychain::lookUpIdentity(QByteArrayLiteral("no-such-uuid"));
    ASSERT_TRUE(missing.ok()) << "an open keyring without the item: missing, not unreadable";
    EXPECT_FALSE(missing.value());

    // Nothing after this can open the keyring again, so whatever needs it open has to stand above.
    ASSERT_TRUE(lockDefaultKeyring());
    // The stored and the unknown reference must fail alike: reporting the second as missing would
    // claim knowledge that a locked keyring does not give.
    for (const QByteArray& asked : {reference, QByteArrayLiteral("no-such-uuid")}) {
        const auto locked = QFKeychain::lookUpIdentity(asked);
        EXPECT_FALSE(locked.ok()) << asked.constData() << ": a locked keyring cannot tell";
        // The check above is not fatal, and a successful result has no error to look at.
        if (!locked.ok()) {
            EXPECT_FALSE(locked.error().message.isEmpty());
        }
    }
    // This call has no layer for errors, so an unreadable identity looks the same as a missing
    // one; callers who need the difference use `lookUpIdentity()`.
    EXPECT_FALSE(QFKeychain::identityWithReference(reference)) << "nothing to hand out";
}

} // namespace
