/** @brief Tests of the interface-DNS values: domains, servers, proxies and the service order. */
#include "helper/dns/QFInterfaceDNSValues.h"

#include "framework/platform/store/QFDynamicStore.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <gtest/gtest.h>

// Covers the two calls that turn a configured domain and search list into the final pair.
// Filtering comes first because the choice of domain can fall back on the first search domain that
// survived it.
TEST(QFInterfaceDNSValues, DomainsAreCheckedKeptOnceAndChosen) {
    // expectedSearch describes the list after chooseDomain has run, not what acceptedSearchDomains
    // returned.
    struct Case {
        const char* name;
        QString domain;
        QVariantList searchDomains;
        QString expectedDomain;
        QStringList expectedSearch;
    };
    // The fallback domain is the interface name plus a fixed suffix, so it must match the "utun7"
    // passed to chooseDomain below.
    const QString tolvane = QStringLiteral("utun7.tolvane");
    // Underscores, hyphens and dots pass, while a space, a slash or a non-ASCII letter rejects the
    // entry. In the fourth case six entries shrink to two: the space, the number, the repeat and
    // the slash each drop one, and the first survivor then serves as the domain because none was
    // given.
    const QList<Case> cases = {
        {"nothing given", {}, {}, tolvane, {tolvane}},
        {"a domain alone becomes the search domain",
         QStringLiteral("corp.example"),
         {},
         QStringLiteral("corp.example"),
         {QStringLiteral("corp.example")}},
        {"a domain with a space gives way to the first search domain",
         QStringLiteral("corp example"),
         {QStringLiteral("lab.example"), QStringLiteral("corp.example")},
         QStringLiteral("lab.example"),
         {QStringLiteral("lab.example"), QStringLiteral("corp.example")}},
        {"bad, repeated and non-string search domains are dropped",
         QString(),
         {QStringLiteral("a_b-c.example"), QStringLiteral("bad domain"), qlonglong(3),
          QStringLiteral("a_b-c.example"), QStringLiteral("x/y"), QStringLiteral("ok.example")},
         QStringLiteral("a_b-c.example"),
         {QStringLiteral("a_b-c.example"), QStringLiteral("ok.example")}},
        {"only bad search domains: the interface's own domain",
         QStringLiteral("é.example"),
         {QStringLiteral("ü.example")},
         tolvane,
         {tolvane}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList search = QFInterfaceDNSValues::acceptedSearchDomains(c.searchDomains);
        // chooseDomain also changes the list it is given: when search is empty it receives the
        // chosen domain, as in the first two cases. The list therefore has to be a named variable,
        // and it is compared only after this call.
        EXPECT_EQ(QFInterfaceDNSValues::chooseDomain(c.domain, search, QStringLiteral("utun7")),
                  c.expectedDomain);
        EXPECT_EQ(search, c.expectedSearch);
    }
}

TEST(QFInterfaceDNSValues, ServersAreCanonicalOnceAndOfTheInterfacesFamilies) {
    // Duplicates are judged on the canonical form: fd00:0::1 and fd00::1 are the same address and
    // yield one entry. The hexadecimal 0x0a080002 reads as bytes 10, 8, 0, 2, hence 10.8.0.2. The
    // text that is no address and the plain number are dropped.
    const QVariantList given{QStringLiteral("10.8.0.1"),       QStringLiteral("fd00:0::1"),
                             QStringLiteral("fd00::1"),        QStringLiteral("10.8.0.1"),
                             QStringLiteral("not-an-address"), qlonglong(1),
                             QStringLiteral("0x0a080002")};
    // The first flag admits IPv4 servers and the second IPv6 servers.
    EXPECT_EQ(QFInterfaceDNSValues::acceptedServers(given, true, false),
              (QStringList{QStringLiteral("10.8.0.1"), QStringLiteral("10.8.0.2")}));
    EXPECT_EQ(QFInterfaceDNSValues::acceptedServers(given, false, true),
              QStringList{QStringLiteral("fd00::1")});
    // With both families admitted, the order of first appearance is kept; addresses are not
    // grouped by family.
    EXPECT_EQ(QFInterfaceDNSValues::acceptedServers(given, true, true),
              (QStringList{QStringLiteral("10.8.0.1"), QStringLiteral("fd00::1"),
                           QStringLiteral("10.8.0.2")}));
}

TEST(QFInterfaceDNSValues, ProxyPortsAreKeptFromOneTo65535) {
    struct Case {
        const char* name;
        QVariant port;
        QVariant expected; ///< invalid: no HTTP entries at all
    };
    // A number outside 1 to 65535 keeps the proxy but replaces the port with 8080, whereas a port
    // of the wrong type discards the whole proxy. The cases sit on both sides of each limit.
    const QList<Case> cases = {
        {"1", qlonglong(1), qlonglong(1)},
        {"65534", qlonglong(65534), qlonglong(65534)},
        {"65535 is a port like any other", qlonglong(65535), qlonglong(65535)},
        {"65536", qlonglong(65536), qlonglong(8080)},
        {"0", qlonglong(0), qlonglong(8080)},
        {"negative", qlonglong(-80), qlonglong(8080)},
        {"a real number counts by its integer value", 3128.0, qlonglong(3128)},
        {"a string is no port", QStringLiteral("3128"), QVariant()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QVariantMap proxies = QFInterfaceDNSValues::proxiesDictionary(
            {{QStringLiteral("proxy-http"),
              QVariantList{QStringLiteral("proxy.example"), c.port}}});
        // An invalid QVariant stands for a discarded proxy, so not even the host may remain in the
        // result.
        if (!c.expected.isValid()) {
            EXPECT_TRUE(proxies.isEmpty());
            continue;
        }
        EXPECT_EQ(proxies,
                  (QVariantMap{{QStringLiteral("HTTPProxy"), QStringLiteral("proxy.example")},
                               {QStringLiteral("HTTPPort"), c.expected},
                               {QStringLiteral("HTTPEnable"), qlonglong(1)}}));
    }
}

// Port 0 selects the default of the kind: 8080 for HTTPS, 1080 for SOCKS. The HTTP entry lacks its
// port element and the FTP kind is not supported, so neither leaves a trace.
TEST(QFInterfaceDNSValues, EveryProxyKindAndItsDefaults) {
    const QVariantMap proxies = QFInterfaceDNSValues::proxiesDictionary(
        {{QStringLiteral("proxy-automatic"),
          QVariantList{QStringLiteral("http://wpad.example/proxy.pac")}},
         {QStringLiteral("proxy-https"), QVariantList{QStringLiteral("secure.example"), 0}},
         {QStringLiteral("proxy-socks"), QVariantList{QStringLiteral("socks.example"), 0}},
         {QStringLiteral("proxy-http"), QVariantList{QStringLiteral("short.example")}},
         {QStringLiteral("proxy-ftp"), QVariantList{QStringLiteral("ftp.example"), 21}}});
    // Comparing the whole map also proves that no HTTP or FTP keys slipped in.
    EXPECT_EQ(proxies,
              (QVariantMap{{QStringLiteral("ProxyAutoConfigURLString"),
                            QStringLiteral("http://wpad.example/proxy.pac")},
                           {QStringLiteral("ProxyAutoConfigEnable"), qlonglong(1)},
                           {QStringLiteral("HTTPSProxy"), QStringLiteral("secure.example")},
                           {QStringLiteral("HTTPSPort"), qlonglong(8080)},
                           {QStringLiteral("HTTPSEnable"), qlonglong(1)},
                           {QStringLiteral("SOCKSProxy"), QStringLiteral("socks.example")},
                           {QStringLiteral("SOCKSPort"), qlonglong(1080)},
                           {QStringLiteral("SOCKSEnable"), qlonglong(1)}}));
    // Here the shapes are wrong: a number in place of the URL, and a bare string in place of the
    // host and port list. Both must be ignored.
    EXPECT_TRUE(QFInterfaceDNSValues::proxiesDictionary(
                    {{QStringLiteral("proxy-automatic"), QVariantList{qlonglong(1)}},
                     {QStringLiteral("proxy-http"), QStringLiteral("proxy.example:8080")}})
                    .isEmpty());
}

TEST(QFInterfaceDNSValues, TheServiceGoesFirstAndComesOutOnce) {
    const QString id = QStringLiteral("com.quillfen.Tolvane.utun7");
    // The identifier occurs twice, so removing just the first match would fail both checks below.
    const QVariant order = QVariantList{QStringLiteral("A"), id, QStringLiteral("B"), id};
    EXPECT_EQ(QFInterfaceDNSValues::orderWithServiceFirst(order, id),
              (QStringList{id, QStringLiteral("A"), QStringLiteral("B")}));
    EXPECT_EQ(QFInterfaceDNSValues::orderWithoutService(order, id),
              (QStringList{QStringLiteral("A"), QStringLiteral("B")}));
    // An invalid QVariant, meaning no order at all, counts as an empty list.
    EXPECT_EQ(QFInterfaceDNSValues::orderWithServiceFirst(QVariant(), id), QStringList{id});
}

TEST(QFInterfaceDNSValues, FamiliesAndServiceIdentifiers) {
    // The decision rests on the name alone. Note that en3 counts as tap while eth0, in the next
    // loop, does not.
    for (const char* tap : {"tap0", "vtap1", "feth2", "en3"}) {
        EXPECT_TRUE(QFInterfaceDNSValues::isTapFamily(QString::fromLatin1(tap))) << tap;
    }
    for (const char* tun : {"utun3", "tun0", "ppp0", "eth0"}) {
        EXPECT_FALSE(QFInterfaceDNSValues::isTapFamily(QString::fromLatin1(tun))) << tun;
    }

    // Declared before the store so that it is destroyed after it.
    TemporaryRoot root;
    QFDynamicStore store(QStringLiteral("test"));
    // A decoy for another interface: the lookup has to compare InterfaceName rather than take any
    // PPP entry. ASSERT stops the test if the write fails, since the lookups below depend on it.
    ASSERT_FALSE(
        store
            .setValue(QStringLiteral("State:/Network/Service/vpn-other/PPP"),
                      QVariantMap{{QStringLiteral("InterfaceName"), QStringLiteral("ppp1")}})
            .failed());
    ASSERT_FALSE(
        store
            .setValue(QStringLiteral("State:/Network/Service/vpn-l2tp/PPP"),
                      QVariantMap{{QStringLiteral("InterfaceName"), QStringLiteral("ppp0")}})
            .failed());
    // The identifier is the path component between Service/ and /PPP of the matching entry.
    EXPECT_EQ(QFInterfaceDNSValues::serviceIdentifier(store, QStringLiteral("ppp0")),
              QStringLiteral("vpn-l2tp"));
    // Without a matching entry the identifier is built from the fixed prefix and the interface
    // name.
    EXPECT_EQ(QFInterfaceDNSValues::serviceIdentifier(store, QStringLiteral("ppp2")),
              QStringLiteral("com.quillfen.Tolvane.ppp2"));
    EXPECT_EQ(QFInterfaceDNSValues::serviceIdentifier(store, QStringLiteral("utun7")),
              QStringLiteral("com.quillfen.Tolvane.utun7"));
}
