/** @brief Tests of QFHost: Punycode vectors, IDNA encoding and decoding, literal and resolved
 * hosts. */
#include "framework/core/addresses/QFHost.h"

#include "tests/support/net/ScratchNamespaces.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSet>
#include <QTemporaryDir>

#include <unistd.h>

#include <atomic>

namespace {

// Checks QFHost from its text codecs up to real resolution. The Punycode and IDNA tests call
// static functions on tables, in both directions. RecordingHost then replaces the virtual lookup,
// so that the tests can count how often a host asks and what it asks for. The last tests use the
// system resolver, against a hosts file mounted inside scratch namespaces. Test strings pass
// through this helper because the literals hold UTF-8.
QString u(const char* utf8) {
    return QString::fromUtf8(utf8);
}

TEST(QFHostTest, PunycodeVectors) {
    // RFC 3492 section 7.1 samples and a few of our own; decoding must give the input back.
    const struct {
        const char* unicode;
        const char* punycode;
    } vectors[] = {
        {"bücher", "bcher-kva"},
        {"Bücher", "Bcher-kva"}, // case of basic code points is kept
        {"ü", "tda"},            // no basic code points: no delimiter
        {"München", "Mnchen-3ya"},
        {"3年B組金八先生", "3B-ww4c5e180e575a65lsy2b"},
        {"他们为什么不说中文", "ihqwcrb4cv8a8dqg056pqjye"},
        {"ليهمابتكلموشعربي؟", "egbpdaj6bu4bxfgehfvwxn"},
        {"-> $1.00 <-", "-> $1.00 <--"},
        {"😀x", "x-iv3s"}, // outside the BMP
        {"abc", "abc-"},
    };
    // Basic characters come first, then a delimiter, then digits that say which characters go
    // where: in "bcher-kva" the digits "kva" put ü after the b.
    for (const auto& v : vectors) {
        EXPECT_EQ(QFHost::punycodeEncodedString(u(v.unicode)), u(v.punycode)) << v.unicode;
        EXPECT_EQ(QFHost::punycodeDecodedString(u(v.punycode)), u(v.unicode)) << v.punycode;
    }
    // The basic letters keep their capitals, while KVA is read like kva and yields the lower-case
    // ü.
    EXPECT_EQ(QFHost::punycodeDecodedString(u("BCHER-KVA")), u("BüCHER")); // digits in either case
    // A leading U+FEFF is a character, not a byte-order mark to drop.
    const QString withMark = QString(QChar(0xfeff)) + u("x");
    EXPECT_EQ(QFHost::punycodeEncodedString(withMark), u("x-6m0i"));
    EXPECT_EQ(QFHost::punycodeDecodedString(u("x-6m0i")), withMark);
}

TEST(QFHostTest, MalformedPunycodeIsRejected) {
    const char* malformed[] = {
        "bcher-kv!",   // not a letter or digit
        "bcher-k",     // digits end too early
        "-kva",        // leading delimiter is not a basic part: "-" is then no digit
        "99999999999", // overflows 32 bits
        "zzzzzzzzzzzz",
        "ü-kva",  // basic part not ASCII
        "a-8u4g", // decodes outside Unicode (or to a surrogate)
    };
    for (const char* label : malformed) {
        // Rejection is a null string, which callers can tell apart from a label that decodes to
        // empty text.
        EXPECT_TRUE(QFHost::punycodeDecodedString(u(label)).isNull()) << label;
    }
    EXPECT_EQ(QFHost::punycodeDecodedString(QString()), QString(u("")));
}

TEST(QFHostTest, IDNAEncoding) {
    const struct {
        const char* name;
        const char* ace;
    } cases[] = {
        {"bücher.example", "xn--bcher-kva.example"},
        {"Bücher.Example", "xn--Bcher-kva.Example"},
        {"www.example.com", "www.example.com"},
        {"ü.example", "xn--tda.example"},
        {"user@bücher.example", "user@xn--bcher-kva.example"},
        {"ｂüｃｈｅｒ．ｅｘａｍｐｌｅ", "xn--bcher-kva.example"}, // fullwidth: NFKC first
        {"ＷＷＷ．Ｅｘａｍｐｌｅ．ＣＯＭ", "WWW.Example.COM"},
        {"mäx@ünï.de", "xn--mx-via@xn--n-nga1b.de"},
        {"..a..ü@@", "..a..xn--tda@@"}, // separator runs kept
        {"", ""},
    };
    for (const auto& c : cases) {
        // Both encoding functions are held to the same table, so a change to one must keep the
        // other in step.
        EXPECT_EQ(QFHost::IDNAEncodedString(u(c.name)), u(c.ace)) << c.name;
        EXPECT_EQ(QFHost::IDNAEncodeName(u(c.name)), u(c.ace)) << c.name;
    }
}

TEST(QFHostTest, IDNADecoding) {
    // The prefix is recognised in either case, as the XN-- row shows, and labels without it pass
    // through untouched.
    const struct {
        const char* ace;
        const char* name;
    } cases[] = {
        {"xn--bcher-kva.example", "bücher.example"},
        {"XN--bcher-kva.example", "bücher.example"},
        {"user@xn--bcher-kva.example", "user@bücher.example"},
        {"www.example.com", "www.example.com"},
        {"a.xn--!.b", "a..b"}, // a label that does not decode is dropped, separators stay
        {"xn--3B-ww4c5e180e575a65lsy2b", "3年B組金八先生"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QFHost::IDNADecodedString(u(c.ace)), u(c.name)) << c.ace;
        EXPECT_EQ(QFHost::IDNADecodeName(u(c.ace)), u(c.name)) << c.ace;
    }
}

/// Counts look-ups and answers from a fixed table instead of the system resolver.
class RecordingHost : public QFHost {
public:
    using QFHost::QFHost;
    // The lookup is virtual, so the address getters inherited from QFHost end up here. It notes
    // the arguments and returns whatever the test has put in the answer list; an empty list plays
    // the part of a failed lookup.
    QList<QFIPAddress> dnsLookup(const QString& name, qint64 ipVersion) override {
        ++lookups;
        lastName = name;
        lastVersion = ipVersion;
        return answer;
    }
    // Only the counter is atomic. The other members are plain, so a test should set or read them
    // while no other thread is looking up.
    std::atomic<int> lookups{0};
    QString lastName;
    // Starts at -1, since 0 is a version that a lookup really passes.
    qint64 lastVersion = -1;
    QList<QFIPAddress> answer;
};

TEST(QFHostTest, LiteralAddressesNeverLookUp) {
    for (const char* literal : {"192.0.2.1", "2001:db8::1", "2001:DB8::1"}) {
        RecordingHost host(u(literal));
        EXPECT_EQ(host.domainName(), u(literal));
        ASSERT_EQ(host.addresses().size(), 1);
        // The expectation goes through QFIPAddress because the address is printed in canonical
        // form: "2001:DB8::1" becomes lower case there, while the domain name above keeps the text
        // as given.
        EXPECT_EQ(host.address()->address(), QFIPAddress(u(literal)).address());
        EXPECT_EQ(host.randomAddress()->address(), QFIPAddress(u(literal)).address());
        EXPECT_EQ(host.lookups.load(), 0);
    }
    RecordingHost v4(u("192.0.2.1"));
    // A literal of one family leaves the other family empty, and no lookup is made to fill it.
    EXPECT_FALSE(v4.addressIPv6().has_value());
    EXPECT_TRUE(v4.addressesIPv6().isEmpty());
    EXPECT_EQ(v4.addressIPv4()->address(), u("192.0.2.1"));
}

TEST(QFHostTest, LookupIsLazyRetriedAfterFailureAndKeptAfterSuccess) {
    RecordingHost host(u("bücher.example"));
    EXPECT_EQ(host.domainName(), u("xn--bcher-kva.example"));
    EXPECT_EQ(host.lookups.load(), 0);
    // Construction has only encoded the name; this first getter triggers the lookup, with version
    // 0 and the encoded name. An empty result is not remembered, so the next getter asks again and
    // the counter reaches 2.
    EXPECT_FALSE(host.address().has_value());
    EXPECT_EQ(host.lookups.load(), 1);
    EXPECT_EQ(host.lastName, u("xn--bcher-kva.example"));
    EXPECT_EQ(host.lastVersion, 0);
    EXPECT_FALSE(host.randomAddress().has_value());
    EXPECT_EQ(host.lookups.load(), 2); // nothing found: asked again

    host.answer = {QFIPAddress(u("192.0.2.7")), QFIPAddress(u("2001:db8::7")),
                   QFIPAddress(u("192.0.2.8"))};
    // This call makes the third lookup. Its three addresses are stored whole, and the getters
    // below filter by family or take the first one without asking again, so the counter stays at
    // 3.
    EXPECT_EQ(host.addressesIPv4().size(), 2);
    EXPECT_EQ(host.addressIPv6()->address(), u("2001:db8::7"));
    EXPECT_EQ(host.address()->address(), u("192.0.2.7"));
    EXPECT_EQ(host.lookups.load(), 3); // found: kept
    QSet<QString> picked;
    // 200 draws make it practically certain that each of the three stored addresses turns up.
    for (int i = 0; i < 200; ++i) {
        picked.insert(host.randomAddress()->address());
    }
    EXPECT_EQ(picked.size(), 3);
}

TEST(QFHostTest, OverflowingNameHasNoFormAndNoAddress) {
    // 4000 basic code points followed by U+10FFFF push the first delta past 32 bits.
    const QString label = QString(4000, QLatin1Char('a')) + QString::fromUcs4(U"\U0010FFFF", 1);
    EXPECT_TRUE(QFHost::punycodeEncodedString(label).isNull());
    EXPECT_TRUE(QFHost::IDNAEncodedString(label + u(".example")).isNull());
    RecordingHost host(label + u(".example"));
    EXPECT_TRUE(host.domainName().isNull());
    EXPECT_FALSE(host.address().has_value());
    // Without an encoded name there is nothing to ask for, so the getter answers empty and the
    // resolver is not troubled.
    EXPECT_EQ(host.lookups.load(), 0);
}

TEST(QFHostTest, ResolvesThroughHostsFileInsideNamespaces) {
    REQUIRE_ROOT() << "needs root for network and mount namespaces";
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString hosts = folder.filePath(QStringLiteral("hosts"));
    const QString resolver = folder.filePath(QStringLiteral("resolv.conf"));
    {
        // The inner scope matters: the QFile destructors flush and close both files before they
        // are mounted and read.
        QFile file(hosts);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("192.0.2.10 pm-one.test\n"
                   "192.0.2.11 pm-two.test\n"
                   "2001:db8::11 pm-two.test\n"
                   "192.0.2.11 pm-two.test\n"
                   "192.0.2.12 xn--bcher-kva.test\n");
        QFile conf(resolver);
        // Any query that reaches DNS dies on the namespace's down loopback.
        ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
        conf.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    }

    bool mounted = false;
    QList<QFIPAddress> one;
    QList<QFIPAddress> two;
    QList<QFIPAddress> twoV6Only;
    QList<QFIPAddress> oneIPv6;
    std::optional<QFIPAddress> idn;
    std::optional<QFIPAddress> fullwidth;
    std::optional<QFIPAddress> missing;
    const bool ran = runInScratchNamespaces(true, [&] {
        mounted = bindMountOver(hosts, QStringLiteral("/etc/hosts")) &&
                  bindMountOver(resolver, QStringLiteral("/etc/resolv.conf"));
        // Without both mounts the lookups would run against the machine's own configuration, so
        // the closure stops and the assertion on the flag fails the test.
        if (!mounted) {
            return;
        }
        one = QFHost(u("pm-one.test")).addresses();
        QFHost twoHost(u("pm-two.test"));
        two = twoHost.addresses();
        // Called directly, with version 6, the lookup returns only the IPv6 entry, although the
        // same host has just listed both families.
        twoV6Only = twoHost.dnsLookup(u("pm-two.test"), 6);
        oneIPv6 = QFHost(u("pm-one.test")).addressesIPv6();
        idn = QFHost(u("bücher.test")).address();
        fullwidth = QFHost(u("ｂüｃｈｅｒ．ｔｅｓｔ")).address();
        missing = QFHost(u("pm-none.test")).address();
    });
    ASSERT_TRUE(ran);
    ASSERT_TRUE(mounted);
    // One address, although the resolver answers once per socket type.
    ASSERT_EQ(one.size(), 1);
    EXPECT_EQ(one.first().address(), u("192.0.2.10"));
    QStringList twoTexts;
    for (const QFIPAddress& address : two) {
        twoTexts.append(address.address());
    }
    // Sorting frees the check from the order in which the resolver returns the two families.
    twoTexts.sort();
    EXPECT_EQ(twoTexts, (QStringList{u("192.0.2.11"), u("2001:db8::11")}));
    ASSERT_EQ(twoV6Only.size(), 1);
    EXPECT_EQ(twoV6Only.first().address(), u("2001:db8::11"));
    EXPECT_TRUE(oneIPv6.isEmpty());
    ASSERT_TRUE(idn.has_value());
    EXPECT_EQ(idn->address(), u("192.0.2.12"));
    ASSERT_TRUE(fullwidth.has_value());
    EXPECT_EQ(fullwidth->address(), u("192.0.2.12"));
    EXPECT_FALSE(missing.has_value());
}

TEST(QFHostTest, NamesWithEmbeddedNulAreNotLookedUp) {
    QFHost host(u("localhost"));
    // Passed on as a C string, this name would end at the NUL and be looked up as plain localhost.
    // The lookup must refuse it and return an empty list.
    QString name = u("localhost");
    name += QChar(0);
    name += u("evil");
    EXPECT_TRUE(host.dnsLookup(name, 0).isEmpty());
}

} // namespace
