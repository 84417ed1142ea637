/** @brief Tests of the interface-DNS commands against the key store and a resolver backend. */
#include "helper/dns/QFInterfaceDNS.h"

#include "framework/core/QFLog.h"
#include "framework/core/addresses/QFIPAddress.h"
#include "framework/core/propertylists/QFPropertyList.h"
#include "framework/platform/resolver/QFResolvConfBackend.h"
#include "framework/platform/store/QFDynamicStore.h"
#include "tests/support/Eventually.h"
#include "tests/support/fakes/RecordingResolverBackend.h"
#include "tests/support/net/NetworkNamespace.h"
#include "tests/support/net/ScratchNamespaces.h"
#include "tests/support/system/files/FullFolder.h"
#include "tests/support/system/files/ImmutableFile.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QMap>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

// Readable failures: the values as Qt prints them.
void PrintTo(const QVariant& value, std::ostream* out) {
    QString text;
    // The temporary QDebug writes through to the string at the latest when it is destroyed at the
    // end of this statement, so the text is complete on the next line.
    QDebug(&text) << value;
    *out << text.toStdString();
}
// Without this overload gtest would print the map as a container of pairs instead of in Qt's form.
void PrintTo(const QVariantMap& value, std::ostream* out) {
    PrintTo(QVariant(value), out);
}

namespace {

/// `value` as the store gives it back (string lists become arrays of strings).
QVariantMap stored(const QVariantMap& value) {
    // An empty map is the expected value of a key that is not there, since toMap() of an invalid
    // QVariant is empty as well.
    if (value.isEmpty()) {
        return value;
    }
    // A round trip through the binary property list gives the expected value the same types as one
    // read from the store; a QStringList compared directly would differ in type from the array
    // that comes back.
    auto encoded = QFPropertyList::serialize(value, QFPropertyList::Format::Binary);
    auto decoded = QFPropertyList::parse(encoded.value());
    return decoded.value().toMap();
}

const QString kGlobal = QStringLiteral("Setup:/Network/Global/IPv4");
const QString kOrder = QStringLiteral("ServiceOrder");

// The service identifier expected for a utun interface. An interface that belongs to a PPP service
// goes by that service's identifier instead, as the test with ppp0 shows.
QString id(const QString& interface) {
    return QStringLiteral("com.quillfen.Tolvane.") + interface;
}

// For "State", "utun7" and "DNS" this gives "State:/Network/Service/", then id("utun7"), then
// "/DNS".
QString key(const QString& domain, const QString& interface, const QString& entity) {
    return QStringLiteral("%1:/Network/Service/%2/%3").arg(domain, id(interface), entity);
}

// One host address with a full mask. The helper needs such a state on an interface before it sets
// DNS for it.
QVariantMap ipv4State(const QString& address) {
    return {{QStringLiteral("Addresses"), QVariantList{address}},
            {QStringLiteral("SubnetMasks"), QVariantList{QStringLiteral("255.255.255.255")}}};
}

// The parts of a request that the tests vary. The defaults describe split DNS on utun7 with no
// servers, domains or proxies; content() turns the struct into the map that the handler takes.
struct Settings {
    QString interface = QStringLiteral("utun7");
    bool full = false;
    QVariantList servers;
    QString domain;
    QVariantList search;
    QVariantMap proxies;
    QString allTraffic;
};

// Builds the whole request, including the entries no test here varies (WINS servers, the two
// gateways and the VPN server), which are sent empty.
QVariantMap content(const Settings& s) {
    return {{QStringLiteral("dnsServers"), s.servers},
            {QStringLiteral("winsServers"), QVariantList{}},
            {QStringLiteral("domain"), s.domain},
            {QStringLiteral("searchDomains"), s.search},
            {QStringLiteral("ipv4Gateway"), QStringLiteral("")},
            {QStringLiteral("ipv6Gateway"), QStringLiteral("")},
            {QStringLiteral("fullDNS"), s.full},
            {QStringLiteral("vpnServer"), QStringLiteral("")},
            {QStringLiteral("proxies"), s.proxies},
            {QStringLiteral("allTraffic"), s.allTraffic},
            {QStringLiteral("interface"), s.interface}};
}

/// A tunnel's one DNS server, for all the host's names when `full`, else for its own domains.
Settings oneServer(bool full, const QString& interface = QStringLiteral("utun7")) {
    Settings settings;
    settings.interface = interface;
    settings.full = full;
    settings.servers = {QStringLiteral("10.8.0.1")};
    return settings;
}

// The search domains stand in two entries: as the domains to search and as the domains the servers
// are to be asked for.
QVariantMap dnsValue(const QStringList& servers, const QStringList& search, const QString& domain) {
    return {{QStringLiteral("ServerAddresses"), servers},
            {QStringLiteral("SearchDomains"), search},
            {QStringLiteral("SupplementalMatchDomains"), search},
            {QStringLiteral("DomainName"), domain}};
}

/// Every file below `folder` with its bytes: the store and the resolver files, as they lie.
QMap<QString, QByteArray> snapshot(const QString& folder) {
    QMap<QString, QByteArray> files;
    const QDir root(folder);
    const QStringList names =
        root.entryList(QStringList{QStringLiteral("*")}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        QFile file(root.filePath(name));
        // A file that cannot be opened is stored as "?", so it does not compare equal to an empty
        // one.
        files.insert(name, file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("?"));
    }
    // Goes down into each folder and puts its name before the inner paths, as in
    // "etc/resolv.conf". An empty folder adds no entry, so creating one does not count as a
    // change.
    for (const QString& sub : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const auto inner = snapshot(root.filePath(sub));
        for (auto it = inner.cbegin(); it != inner.cend(); ++it) {
            files.insert(sub + QLatin1Char('/') + it.key(), it.value());
        }
    }
    return files;
}

/// Hands every reflection to two backends: the recording one and a real one.
class TeeResolverBackend : public QFResolverBackend {
public:
    TeeResolverBackend(std::shared_ptr<QFResolverBackend> first,
                       std::shared_ptr<QFResolverBackend> second)
        : m_first(std::move(first)), m_second(std::move(second)) {}
    QString name() const override { return QStringLiteral("tee"); }
    QFStatus reflect(const QList<QFResolverLink>& links, const QStringList& reverted) override {
        // Both backends are called even when the first fails, so that the two keep seeing the same
        // reflections. The first one's error is preferred over the second's.
        auto error = m_first->reflect(links, reverted);
        auto other = m_second->reflect(links, reverted);
        return error.failed() ? error : other;
    }

private:
    std::shared_ptr<QFResolverBackend> m_first;
    std::shared_ptr<QFResolverBackend> m_second;
};

/// A resolver that takes its time, as systemd-resolved does with several resolvectl runs for
/// every link: each reflection, once entered, waits until the test lets one more through.
class GatedResolverBackend : public QFResolverBackend {
public:
    QString name() const override { return QStringLiteral("gated"); }
    QFStatus reflect(const QList<QFResolverLink>&, const QStringList&) override {
        std::unique_lock lock(m_lock);
        // Counted before the wait, so waitUntilEntered() can see a reflection that is still being
        // held.
        ++m_entered;
        m_changed.notify_all();
        // The wait gives up the mutex while it blocks, which lets the test call passOne() or
        // open() meanwhile.
        m_changed.wait(lock, [this] { return m_open || m_passes > 0; });
        // A pass is used up only while the gate is closed; with the gate open, reflections leave
        // the passes alone.
        if (!m_open) {
            --m_passes;
        }
        ++m_done;
        m_changed.notify_all();
        return {};
    }
    /// Lets one reflection through and waits until it is done; false when none came in time.
    bool passOne() {
        std::unique_lock lock(m_lock);
        // Taken under the same lock as the new pass, so a reflection that finished earlier cannot
        // be mistaken for the one let through now. With 12 done, the call waits for the 13th.
        const int target = m_done + 1;
        ++m_passes;
        m_changed.notify_all();
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_done >= target; });
    }
    // The count runs from the backend's creation and includes the reflections that went through
    // while the gate was open.
    bool waitUntilEntered(int count) {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return m_entered >= count; });
    }
    void open() {
        std::scoped_lock lock(m_lock);
        // Releases a held reflection and those to come, without need of passes.
        m_open = true;
        m_changed.notify_all();
    }
    void close() {
        std::scoped_lock lock(m_lock);
        // Nobody waits for the gate to close, so no notification is needed. It affects reflections
        // that reach the wait from now on.
        m_open = false;
    }

private:
    std::mutex m_lock; ///< guards the fields below
    std::condition_variable m_changed;
    // Starts open, so that a test can set up its tunnels before it closes the gate.
    bool m_open = true;
    int m_passes = 0;
    int m_entered = 0;
    int m_done = 0;
};

/// The lines of a resolv.conf that are not comments.
QList<QByteArray> settingLines(const QByteArray& text) {
    QList<QByteArray> lines;
    for (const QByteArray& line : text.split('\n')) {
        // Blank lines are left out too, so a comparison depends on the settings and their order
        // alone.
        if (!line.isEmpty() && !line.startsWith('#')) {
            lines.append(line);
        }
    }
    return lines;
}

/// Runs `body` in a network namespace of its own, so that the route steps of full DNS read and
/// change only the namespace's table.
#define IN_NAMESPACE(...)                                                                          \
    do {                                                                                           \
        if (!canUseNetworkNamespaces()) {                                                          \
            GTEST_SKIP() << "needs root for a network namespace";                                  \
        }                                                                                          \
        runInNetworkNamespace([&] __VA_ARGS__);                                                    \
    } while (false)

// Gives each test a folder of its own with an empty "etc", a store with three tunnel interfaces
// and a helper object on a recording resolver. Tests that look at resolv.conf replace m_dns with
// one on a real backend, after writing the host's file.
class QFInterfaceDNSTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QDir().mkpath(m_root.file(QStringLiteral("etc"))));
        for (int unit = 7; unit <= 9; ++unit) {
            addInterface(QStringLiteral("utun%1").arg(unit),
                         QStringLiteral("10.%1.0.2").arg(unit + 1));
        }
    }

    QString resolvConfPath() const { return m_root.file(QStringLiteral("etc/resolv.conf")); }
    // An ASSERT in here leaves only this method, so the tests call it through
    // ASSERT_NO_FATAL_FAILURE to stop as well. Opening for writing alone truncates, so the text
    // replaces the old content.
    void writeResolvConf(const QByteArray& text) {
        QFile file(resolvConfPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    // A file that cannot be opened reads as empty, so a check against the host's text fails
    // instead of passing by accident.
    QByteArray readResolvConf() const {
        QFile file(resolvConfPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    void set(const QString& key, const QVariant& value) {
        ASSERT_FALSE(m_store.setValue(key, value).failed()) << key.toStdString();
    }
    void addInterface(const QString& name, const QString& address) {
        set(QStringLiteral("State:/Network/Interface/%1/IPv4").arg(name), ipv4State(address));
    }

    std::unique_ptr<QFInterfaceDNS> make(std::shared_ptr<QFResolverBackend> resolver) {
        QFInterfaceDNS::Options options;
        options.resolver = std::move(resolver);
        // Counts the flushes instead of touching the DNS cache of the machine that runs the tests.
        options.flushDNS = [this] { ++m_flushes; };
        // One round of one millisecond, so that this wait does not hold up the requests in the
        // tests.
        options.primaryWaitRounds = 1;
        options.primaryWaitInterval = std::chrono::milliseconds(1);
        return std::make_unique<QFInterfaceDNS>(std::move(options));
    }

    // Declared first, so it is set up before the store and the helper object and goes after them.
    TemporaryRoot m_root;
    QFDynamicStore m_store{QStringLiteral("test")};
    std::shared_ptr<RecordingResolverBackend> m_resolver =
        std::make_shared<RecordingResolverBackend>();
    std::unique_ptr<QFInterfaceDNS> m_dns = make(m_resolver);
    // Atomic because requests run on several threads in some tests, and each may flush.
    std::atomic<int> m_flushes{0};
};

} // namespace

TEST_F(QFInterfaceDNSTest, SettingsTableInTheStoreAndTheResolver) {
    // One request and what must be found after it. The entries are filled by position, so a new
    // field has to be added to each row in the same place.
    struct Row {
        const char* name;
        bool sent;
        Settings settings;
        QVariantMap expectedDNS;
        QVariant expectedProxies; ///< invalid: no proxies key
        QFResolverLink expectedLink;
        QList<QByteArray> expectedResolvConf;
    };
    const QString utun = QStringLiteral("utun7");
    // The domain expected when a request brings none: the interface's name with a fixed suffix.
    const QString tolvane = QStringLiteral("utun7.tolvane");
    // 65535 is the highest port there is and is sent as a number, which is accepted. A later row
    // sends its port as the text "3128", and no proxy is expected from that.
    const QVariantMap httpProxy{
        {QStringLiteral("proxy-http"), QVariantList{QStringLiteral("proxy.example"), 65535}}};
    const QList<Row> rows = {
        {"full, with domain, search domains and a proxy",
         true,
         {utun,
          true,
          {QStringLiteral("10.8.0.1"), QStringLiteral("fd00::1"), QStringLiteral("10.8.0.1")},
          QStringLiteral("corp.example"),
          {QStringLiteral("corp.example"), QStringLiteral("lab.example")},
          httpProxy,
          {}},
         dnsValue({QStringLiteral("10.8.0.1")},
                  {QStringLiteral("corp.example"), QStringLiteral("lab.example")},
                  QStringLiteral("corp.example")),
         QVariantMap{{QStringLiteral("HTTPProxy"), QStringLiteral("proxy.example")},
                     {QStringLiteral("HTTPPort"), qlonglong(65535)},
                     {QStringLiteral("HTTPEnable"), qlonglong(1)}},
         {utun,
          {QStringLiteral("10.8.0.1")},
          {QStringLiteral("corp.example"), QStringLiteral("lab.example")},
          {QStringLiteral("corp.example"), QStringLiteral("lab.example")},
          true},
         {"nameserver 10.8.0.1", "search corp.example lab.example home.example"}},
        {"full, without domains or proxies",
         true,
         {utun, true, {QStringLiteral("10.8.0.1")}, {}, {}, {}, QStringLiteral("46")},
         dnsValue({QStringLiteral("10.8.0.1")}, {tolvane}, tolvane),
         {},
         {utun, {QStringLiteral("10.8.0.1")}, {tolvane}, {tolvane}, true},
         {"nameserver 10.8.0.1", "search utun7.tolvane home.example"}},
        {"split, with search domains and an automatic proxy",
         true,
         {utun,
          false,
          {QStringLiteral("10.8.0.1")},
          QStringLiteral("bad domain"),
          {QStringLiteral("lab.example")},
          {{QStringLiteral("proxy-automatic"), QVariantList{QStringLiteral("http://wpad/p.pac")}}},
          {}},
         dnsValue({QStringLiteral("10.8.0.1")}, {QStringLiteral("lab.example")},
                  QStringLiteral("lab.example")),
         QVariantMap{
             {QStringLiteral("ProxyAutoConfigURLString"), QStringLiteral("http://wpad/p.pac")},
             {QStringLiteral("ProxyAutoConfigEnable"), qlonglong(1)}},
         {utun,
          {QStringLiteral("10.8.0.1")},
          {QStringLiteral("lab.example")},
          {QStringLiteral("lab.example")},
          false},
         {"nameserver 192.0.2.53", "nameserver 10.8.0.1", "search home.example lab.example"}},
        {"split, with a domain only and proxies that add nothing",
         true,
         {utun,
          false,
          {QStringLiteral("10.8.0.1")},
          QStringLiteral("corp.example"),
          {},
          {{QStringLiteral("proxy-http"),
            QVariantList{QStringLiteral("proxy.example"), QStringLiteral("3128")}}},
          {}},
         dnsValue({QStringLiteral("10.8.0.1")}, {QStringLiteral("corp.example")},
                  QStringLiteral("corp.example")),
         {},
         {utun,
          {QStringLiteral("10.8.0.1")},
          {QStringLiteral("corp.example")},
          {QStringLiteral("corp.example")},
          false},
         {"nameserver 192.0.2.53", "nameserver 10.8.0.1", "search home.example corp.example"}},
        {"off: the application sends nothing", false, {}, {}, {}, {}, {}},
    };
    const QVariantMap global{{kOrder, QVariantList{QStringLiteral("A")}}};
    set(kGlobal, global);
    const QByteArray hostFile = "nameserver 192.0.2.53\nsearch home.example\n";
    ASSERT_NO_FATAL_FAILURE(writeResolvConf(hostFile));
    // Sends each reflection to both backends, so that one request can be checked by its links and
    // by the file text.
    m_dns = make(
        std::make_shared<TeeResolverBackend>(m_resolver, std::make_shared<QFResolvConfBackend>()));

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The counter runs on through all rows, so each row compares with its own start.
        const int flushesBefore = m_flushes;
        // Where namespaces cannot be used, the macro skips and returns from the whole test, so the
        // checks after it run only when the request was really made.
        IN_NAMESPACE({
            if (row.sent) {
                EXPECT_FALSE(m_dns->handleSetInterfaceDNS(content(row.settings)).has_value());
            }
        });
        const bool full = row.sent && row.settings.full;
        // For the row that sends nothing, the expected map is empty and so is toMap() of the
        // missing key.
        EXPECT_EQ(m_store.value(key(QStringLiteral("State"), utun, QStringLiteral("DNS"))).toMap(),
                  stored(row.expectedDNS));
        // Only full DNS also writes the settings under "Setup:".
        EXPECT_EQ(m_store.value(key(QStringLiteral("Setup"), utun, QStringLiteral("DNS"))).toMap(),
                  full ? stored(row.expectedDNS) : QVariantMap());
        // Compared as a QVariant and not as a map, so that a missing key (invalid) differs from an
        // empty proxy map. Split DNS writes its proxies too, as the third row expects.
        EXPECT_EQ(m_store.value(key(QStringLiteral("Setup"), utun, QStringLiteral("Proxies"))),
                  row.expectedProxies);
        // The service's IPv4 state is a copy of the interface's with the interface's name added.
        QVariantMap expectedIPv4 = ipv4State(QStringLiteral("10.8.0.2"));
        expectedIPv4.insert(QStringLiteral("InterfaceName"), utun);
        EXPECT_EQ(m_store.value(key(QStringLiteral("State"), utun, QStringLiteral("IPv4"))).toMap(),
                  row.sent ? expectedIPv4 : QVariantMap());
        // A full tunnel's service goes in front of the host's service "A"; split DNS leaves the
        // order as it is.
        EXPECT_EQ(
            m_store.value(kGlobal).toMap().value(kOrder).toStringList(),
            (full ? QStringList{id(utun), QStringLiteral("A")} : QStringList{QStringLiteral("A")}));
        if (row.sent) {
            EXPECT_EQ(m_resolver->links().value(utun), row.expectedLink);
        } else {
            EXPECT_FALSE(m_resolver->links().contains(utun));
        }
        if (row.sent) {
            EXPECT_EQ(settingLines(readResolvConf()), row.expectedResolvConf);
        } else {
            EXPECT_EQ(readResolvConf(), hostFile);
        }
        EXPECT_EQ(m_flushes - flushesBefore, row.sent ? 1 : 0);

        // Also runs for the row that set nothing: a removal with nothing to remove gives no reply
        // of its own and leaves the host as it is.
        IN_NAMESPACE({
            EXPECT_FALSE(
                m_dns->handleRemoveInterfaceDNS({{QStringLiteral("interface"), utun}}).has_value());
        });
        EXPECT_TRUE(m_store.keyList(QStringLiteral("(State|Setup):/Network/Service/.*")).isEmpty());
        // The whole map is compared and not just the order, so a leftover entry would show.
        EXPECT_EQ(m_store.value(kGlobal).toMap(), global);
        EXPECT_TRUE(m_resolver->links().isEmpty());
        EXPECT_EQ(readResolvConf(), hostFile);
    }
}

TEST_F(QFInterfaceDNSTest, SetThenRemoveLeavesTheStoreAndResolvConfExactlyAsBefore) {
    const QByteArray hostFile = "nameserver 192.0.2.53\nsearch home.example\noptions edns0\n";
    ASSERT_NO_FATAL_FAILURE(writeResolvConf(hostFile));
    // Someone else's service and settings around ours.
    set(kGlobal, QVariantMap{{kOrder, QVariantList{QStringLiteral("A"), QStringLiteral("B")}},
                             {QStringLiteral("ExcludeSimpleHostnames"), qlonglong(1)}});
    set(QStringLiteral("State:/Network/Service/A/DNS"),
        dnsValue({QStringLiteral("192.0.2.53")}, {}, QStringLiteral("home.example")));
    set(QStringLiteral("Setup:/Network/Service/A/Proxies"),
        QVariantMap{{QStringLiteral("HTTPEnable"), qlonglong(0)}});
    m_dns = make(std::make_shared<QFResolvConfBackend>());
    // Taken once the host's settings are in place and the helper object exists, so that any
    // difference later comes from the requests.
    const auto before = snapshot(m_root.path());

    // The split round starts from what the full round left behind, which the comparison at the end
    // of each round proves to be the first state.
    for (const bool full : {true, false}) {
        SCOPED_TRACE(full ? "full" : "split");
        Settings settings = oneServer(full);
        settings.search = {QStringLiteral("corp.example")};
        settings.proxies = {
            {QStringLiteral("proxy-socks"), QVariantList{QStringLiteral("socks.example"), 1081}}};
        IN_NAMESPACE({ m_dns->handleSetInterfaceDNS(content(settings)); });
        // Makes sure the request changed something; otherwise the comparison after the removal
        // would prove nothing.
        EXPECT_NE(snapshot(m_root.path()), before);
        EXPECT_TRUE(readResolvConf().contains("nameserver 10.8.0.1\n"));

        IN_NAMESPACE({ EXPECT_TRUE(m_dns->removeInterfaceDNS(QStringLiteral("utun7")).ok()); });
        // Compares the bytes of the files, so a store file written anew with the same values in
        // another form would fail as well.
        EXPECT_EQ(snapshot(m_root.path()), before);
    }
}

/// The reply's status and output, as one line for a comparison.
std::string replyText(const std::optional<QVariantMap>& reply) {
    // The handlers return no map when they have nothing to report, which counts as success.
    if (!reply) {
        return "OK (no reply of its own)";
    }
    return (reply->value(QStringLiteral("status")).toString() + QStringLiteral(": ") +
            reply->value(QStringLiteral("output")).toStringList().join(QLatin1Char(' ')))
        .toStdString();
}

/// `reply` is an error whose output gives `reason`; else what the reply was.
::testing::AssertionResult isErrorFor(const std::optional<QVariantMap>& reply,
                                      const QString& reason) {
    // toString() gives the text of a string list only when it has exactly one entry, so an output
    // of several lines does not match here and appears in the failure text instead.
    if (reply && reply->value(QStringLiteral("status")) == QStringLiteral("ERROR") &&
        reply->value(QStringLiteral("output")).toString().contains(reason)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << replyText(reply);
}

// A resolver file that cannot be written (immutable, as `chattr +i` makes it): the setting is
// answered with the reason, and what it wrote into the store goes again, so that nothing claims
// DNS the host does not have.
TEST_F(QFInterfaceDNSTest, AResolverFileThatCannotBeWrittenFailsTheSettingAndUndoesIt) {
    REQUIRE_ROOT() << "needs root to make a file immutable";
    const QByteArray hostFile = "nameserver 192.0.2.53\nsearch home.example\n";
    ASSERT_NO_FATAL_FAILURE(writeResolvConf(hostFile));
    const QVariantMap global{{kOrder, QVariantList{QStringLiteral("A")}}};
    set(kGlobal, global);
    m_dns = make(std::make_shared<QFResolvConfBackend>());
    // Made after the host's text is written, since from here on the file refuses writes even from
    // root.
    ImmutableFile immutable(resolvConfPath());
    ASSERT_TRUE(immutable.isImmutable()) << immutable.failure().toStdString();
    for (const bool full : {true, false}) {
        SCOPED_TRACE(full ? "full" : "split");
        const Settings settings = oneServer(full);
        // Filled inside the namespace and checked outside it: the macro's body is a lambda, and an
        // ASSERT in there would leave the lambda but not the test.
        std::optional<QVariantMap> reply;
        IN_NAMESPACE({ reply = m_dns->handleSetInterfaceDNS(content(settings)); });
        // The system's own error text has to reach the client, not just a general failure.
        ASSERT_TRUE(isErrorFor(reply, QStringLiteral("Operation not permitted")));
        EXPECT_TRUE(m_store.keyList(QStringLiteral("(State|Setup):/Network/Service/.*")).isEmpty());
        // With full DNS the service had to enter the order, so the comparison shows that this step
        // is undone too.
        EXPECT_EQ(m_store.value(kGlobal).toMap(), global);
        EXPECT_EQ(readResolvConf(), hostFile);
    }
}

// The resolver file made immutable while a tunnel's DNS is set: its removal is answered with the
// reason, and the helper keeps trying, so that the host's own file is back soon after it can be
// written again, with no other request.
TEST_F(QFInterfaceDNSTest, ARemovalThatCannotRestoreTheResolverIsAnErrorAndIsTriedAgain) {
    REQUIRE_ROOT() << "needs root to make a file immutable";
    const QByteArray hostFile = "nameserver 192.0.2.53\n";
    ASSERT_NO_FATAL_FAILURE(writeResolvConf(hostFile));
    m_dns = make(std::make_shared<QFResolvConfBackend>());
    const Settings settings = oneServer(true);
    // The setting has to succeed first, while the file can still be written, so that there is
    // something to take back.
    IN_NAMESPACE({ EXPECT_FALSE(m_dns->handleSetInterfaceDNS(content(settings)).has_value()); });
    ASSERT_TRUE(readResolvConf().contains("nameserver 10.8.0.1\n"));
    {
        // Lives in this inner block, so that the file can be written again once the block ends.
        ImmutableFile immutable(resolvConfPath());
        ASSERT_TRUE(immutable.isImmutable()) << immutable.failure().toStdString();
        std::optional<QVariantMap> reply;
        IN_NAMESPACE({
            reply = m_dns->handleRemoveInterfaceDNS(
                {{QStringLiteral("interface"), QStringLiteral("utun7")}});
        });
        ASSERT_TRUE(isErrorFor(reply, QStringLiteral("Operation not permitted")));
        // The tunnel's server is still in the file, which is why the removal must not be answered
        // as a success.
        EXPECT_TRUE(readResolvConf().contains("nameserver 10.8.0.1\n"));
    }
    // No request is made after the block, so the host's text can come back only through the
    // helper's own retry. The fifteen seconds leave time for that.
    EXPECT_TRUE(eventually([&] { return readResolvConf() == hostFile; }, std::chrono::seconds(15)))
        << readResolvConf().toStdString();
}

// A state folder on a full file system: the copy of the host's resolver file cannot be kept, so
// the setting fails with that reason and the host is left as it was.
TEST_F(QFInterfaceDNSTest, AFullStateFolderFailsTheSettingAndLeavesTheHostAlone) {
    REQUIRE_ROOT() << "needs root for a mount";
    const QByteArray hostFile = "nameserver 192.0.2.53\n";
    ASSERT_NO_FATAL_FAILURE(writeResolvConf(hostFile));
    // Where the helper keeps its copy of the host's resolver file. The folder is made beforehand
    // because the full file system is mounted on it.
    const QString state = m_root.file(QStringLiteral("var/lib/com.ostrelle.PathmoorHelper"));
    ASSERT_TRUE(QDir().mkpath(state));
    m_dns = make(std::make_shared<QFResolvConfBackend>());
    const auto before = snapshot(m_root.path());
    const Settings settings = oneServer(true);
    std::optional<QVariantMap> reply;
    // The mount lives inside the body, so the object that holds it is gone before the snapshot
    // below reads the folder again.
    IN_NAMESPACE({
        FullFolder full(state);
        ASSERT_TRUE(full.isMounted());
        ASSERT_TRUE(full.fill());
        reply = m_dns->handleSetInterfaceDNS(content(settings));
        EXPECT_TRUE(QDir(state).entryList(QDir::Files).isEmpty()) << "no empty copy left";
    });
    ASSERT_TRUE(isErrorFor(reply, QStringLiteral("No space left on device")));
    EXPECT_EQ(snapshot(m_root.path()), before);
}

// However a connection's DNS goes (its tunnel's end takes it, the helper finds its interface
// gone, the client takes it back), the helper's log says so once.
TEST_F(QFInterfaceDNSTest, RemovingDNSIsLoggedOncePerConnection) {
    // The sink may be called from another thread than the one that reads the list.
    std::mutex logLock; // guards logged
    QStringList logged;
    QFLog::setSink([&](QFLog::Level level, const QString&, const QString& text) {
        std::scoped_lock lock(logLock);
        // Debug lines are left out, so the test counts what a normal log shows.
        if (level != QFLog::Level::Debug && text.startsWith(QStringLiteral("removing DNS of "))) {
            logged.append(text);
        }
    });
    const QString utun = QStringLiteral("utun7");
    struct Case {
        const char* name;
        bool endOfTunnel; // the connection's own teardown withdraws the DNS first
    };
    // In the first case removeDNSOfVanishedInterfaces() takes the DNS away and returns utun7, and
    // the client's removal finds nothing left to log. In the second the withdrawal has already
    // taken it, so the list is empty. Either way one line must come out of the whole sequence.
    for (const Case c : {Case{"client after the helper", false}, Case{"tunnel end first", true}}) {
        SCOPED_TRACE(c.name);
        {
            std::scoped_lock lock(logLock);
            // Cleared for each case, so that a line from the first cannot satisfy the second.
            logged.clear();
        }
        const Settings settings = oneServer(true);
        // No interface utun7 exists here, so the connection's end finds it gone.
        IN_NAMESPACE({
            m_dns->handleSetInterfaceDNS(content(settings));
            ASSERT_TRUE(m_resolver->links().contains(utun));
            if (c.endOfTunnel) {
                m_dns->withdrawInterfaceDNS(utun);
            }
            EXPECT_EQ(m_dns->removeDNSOfVanishedInterfaces(),
                      c.endOfTunnel ? QStringList{} : QStringList{utun});
            EXPECT_TRUE(m_dns->removeInterfaceDNS(utun).ok());
        });
        EXPECT_FALSE(m_resolver->links().contains(utun));
        std::scoped_lock lock(logLock);
        // The lines are joined, so a second report would show in the failure text after a "|" and
        // not just as a wrong count.
        EXPECT_EQ(logged.join(QLatin1Char('|')).toStdString(), "removing DNS of utun7");
    }
    // The sink holds references to logged and logLock, which end with this test, so it has to be
    // taken out before they do.
    QFLog::setSink({});
}

// A registration that crosses the tunnel's end (the client's DNS watcher putting the settings
// back while the tunnel goes) must not point the host at servers it can no longer reach.
TEST_F(QFInterfaceDNSTest, ATunnelsWithdrawnDNSIsNotSetAgainUntilItsInterfaceIsANewOne) {
    const Settings settings = oneServer(false);
    const QString utun = QStringLiteral("utun7");
    // Makes a real interface, since the test turns on telling the first utun7 from a later one of
    // the same name. The settings sent are the same all three times: taken at first, ignored after
    // the withdrawal, and taken again once the interface has been deleted and made anew.
    IN_NAMESPACE({
        ASSERT_EQ(runShell(QStringLiteral("ip tuntap add dev utun7 mode tun")), 0);
        m_dns->handleSetInterfaceDNS(content(settings));
        ASSERT_TRUE(m_resolver->links().contains(utun));
        m_dns->withdrawInterfaceDNS(utun);
        EXPECT_FALSE(m_resolver->links().contains(utun));
        m_dns->handleSetInterfaceDNS(content(settings));
        EXPECT_FALSE(m_resolver->links().contains(utun)) << "set again while the tunnel ends";
        EXPECT_FALSE(
            m_store.value(key(QStringLiteral("State"), utun, QStringLiteral("DNS"))).isValid());

        // The next tunnel of that name is another interface.
        ASSERT_EQ(runShell(QStringLiteral("ip link del utun7 && ip tuntap add dev utun7 mode tun")),
                  0);
        m_dns->handleSetInterfaceDNS(content(settings));
        EXPECT_TRUE(m_resolver->links().contains(utun));
    });
}

TEST_F(QFInterfaceDNSTest, KeysRemovedByOthersAreReflectedOnRequest) {
    const QByteArray hostFile = "nameserver 192.0.2.53\n";
    ASSERT_NO_FATAL_FAILURE(writeResolvConf(hostFile));
    m_dns = make(std::make_shared<QFResolvConfBackend>());
    const Settings settings = oneServer(true);
    // Leaves the keys and the changed resolv.conf in place, as nothing removes them before the
    // helper object is replaced.
    IN_NAMESPACE({ m_dns->handleSetInterfaceDNS(content(settings)); });
    // A helper that starts after a crash finds its keys and resolv.conf still set; its clean-up
    // removes the keys, and a fresh instance puts resolv.conf back.
    m_dns = make(std::make_shared<QFResolvConfBackend>());
    // Removed directly in the store, past the helper object, which therefore does not reflect the
    // change by itself.
    for (const QString& key : QFInterfaceDNS::removedKeys(id(QStringLiteral("utun7")))) {
        ASSERT_FALSE(m_store.removeValue(key).failed());
    }
    QFile file(m_root.file(QStringLiteral("etc/resolv.conf")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Shows that resolv.conf still has the tunnel's settings after the keys have gone, so the
    // restoration below is the work of reflectResolver().
    EXPECT_NE(file.readAll(), hostFile);
    // Closed so that it can be opened again below and read from the start.
    file.close();
    // The name has to be passed in, because with its keys gone the store no longer tells that
    // utun7 had DNS.
    m_dns->reflectResolver({QStringLiteral("utun7")});
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), hostFile);
}

TEST_F(QFInterfaceDNSTest, TwoInterfacesAtOnce) {
    const QByteArray hostFile = "nameserver 192.0.2.53\n";
    ASSERT_NO_FATAL_FAILURE(writeResolvConf(hostFile));
    set(kGlobal, QVariantMap{{kOrder, QVariantList{QStringLiteral("A")}}});
    auto resolvConf = std::make_shared<QFResolvConfBackend>();
    m_dns = make(resolvConf);
    const auto nameservers = [&] {
        QList<QByteArray> servers;
        for (const QByteArray& line : readResolvConf().split('\n')) {
            if (line.startsWith("nameserver ")) {
                // "nameserver " has 11 characters; what follows is the address.
                servers.append(line.mid(11));
            }
        }
        return servers;
    };

    // Full DNS on utun7 and split DNS on utun8, each with a server and a search domain of its own,
    // so that a mix-up shows in the values.
    Settings full;
    full.interface = QStringLiteral("utun7");
    full.full = true;
    full.servers = {QStringLiteral("10.8.0.1")};
    full.search = {QStringLiteral("corp.example")};
    Settings split;
    split.interface = QStringLiteral("utun8");
    split.servers = {QStringLiteral("10.9.0.1")};
    split.search = {QStringLiteral("lab.example")};
    IN_NAMESPACE({
        m_dns->handleSetInterfaceDNS(content(full));
        m_dns->handleSetInterfaceDNS(content(split));
    });
    EXPECT_EQ(
        m_store.value(key(QStringLiteral("State"), QStringLiteral("utun7"), QStringLiteral("DNS")))
            .toMap()
            .value(QStringLiteral("ServerAddresses"))
            .toStringList(),
        QStringList{QStringLiteral("10.8.0.1")});
    EXPECT_EQ(
        m_store.value(key(QStringLiteral("State"), QStringLiteral("utun8"), QStringLiteral("DNS")))
            .toMap()
            .value(QStringLiteral("ServerAddresses"))
            .toStringList(),
        QStringList{QStringLiteral("10.9.0.1")});
    EXPECT_EQ(nameservers(), (QList<QByteArray>{"10.8.0.1", "10.9.0.1"}));
    EXPECT_TRUE(readResolvConf().contains("search corp.example lab.example\n"));

    // The full tunnel ends first: the host's server is back, the split tunnel's stays.
    IN_NAMESPACE({ EXPECT_TRUE(m_dns->removeInterfaceDNS(QStringLiteral("utun7")).ok()); });
    // With only split DNS left, the host's server returns and comes first.
    EXPECT_EQ(nameservers(), (QList<QByteArray>{"192.0.2.53", "10.9.0.1"}));
    EXPECT_TRUE(
        m_store.value(key(QStringLiteral("State"), QStringLiteral("utun8"), QStringLiteral("DNS")))
            .isValid());
    IN_NAMESPACE({ EXPECT_TRUE(m_dns->removeInterfaceDNS(QStringLiteral("utun8")).ok()); });
    // The host's text has to survive two tunnels that ended one after the other, so the file as
    // changed by the first must not be taken for the host's.
    EXPECT_EQ(readResolvConf(), hostFile);

    // The same pair through the recording backend: each link as it is set, then reverted.
    m_dns = make(m_resolver);
    // Set the other way round this time, split before full, so that the order checked below cannot
    // simply be the order of the requests.
    IN_NAMESPACE({
        m_dns->handleSetInterfaceDNS(content(split));
        m_dns->handleSetInterfaceDNS(content(full));
    });
    ASSERT_EQ(m_resolver->lastLinks().size(), 2);
    EXPECT_EQ(m_resolver->lastLinks()[0].interface, QStringLiteral("utun7")); // first in order
    EXPECT_TRUE(m_resolver->lastLinks()[0].defaultRoute);
    // The split tunnel must not become the way for all names.
    EXPECT_FALSE(m_resolver->lastLinks()[1].defaultRoute);
    IN_NAMESPACE({ EXPECT_TRUE(m_dns->removeInterfaceDNS(QStringLiteral("utun8")).ok()); });
    EXPECT_EQ(m_resolver->links().keys(), QStringList{QStringLiteral("utun7")});
    // The backend is told which interface to revert, as utun8 is no longer among the links it
    // gets.
    EXPECT_EQ(m_resolver->reverted(), QStringList{QStringLiteral("utun8")});
}

TEST_F(QFInterfaceDNSTest, TheGlobalServiceOrderWithSeveralServices) {
    // An entry that has nothing to do with the order; it has to survive each rewrite of the key.
    const QVariant extra = QStringLiteral("kept");
    set(kGlobal, QVariantMap{{kOrder, QVariantList{QStringLiteral("A"), QStringLiteral("B"),
                                                   QStringLiteral("C")}},
                             {QStringLiteral("Extra"), extra}});
    const auto order = [this] {
        return m_store.value(kGlobal).toMap().value(kOrder).toStringList();
    };
    // The failure checks stay with the callers: this only sends the request, and order() shows
    // what became of it.
    const auto setDNS = [this](const QString& interface, bool full) {
        const Settings settings = oneServer(full, interface);
        IN_NAMESPACE({ m_dns->handleSetInterfaceDNS(content(settings)); });
    };
    const auto removeDNS = [this](const QString& interface) {
        IN_NAMESPACE({ EXPECT_TRUE(m_dns->removeInterfaceDNS(interface).ok()); });
    };
    const QString u7 = id(QStringLiteral("utun7"));
    const QString u8 = id(QStringLiteral("utun8"));

    setDNS(QStringLiteral("utun7"), true);
    EXPECT_EQ(order(),
              (QStringList{u7, QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}));
    // The full tunnel set last goes in front of the one before it.
    setDNS(QStringLiteral("utun8"), true);
    EXPECT_EQ(order(),
              (QStringList{u8, u7, QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}));
    setDNS(QStringLiteral("utun9"), false); // split DNS leaves the order alone
    setDNS(QStringLiteral("utun7"), true);  // again: moves up, listed once
    EXPECT_EQ(order(),
              (QStringList{u7, u8, QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}));
    // The links handed to the resolver follow the service order, so the first link is the first
    // service.
    EXPECT_EQ(m_resolver->lastLinks().value(0).interface, QStringLiteral("utun7"));

    // Takes out its own entry and leaves the others in their places.
    removeDNS(QStringLiteral("utun7"));
    EXPECT_EQ(order(),
              (QStringList{u8, QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}));
    // utun9 has split DNS and is not in the order, so its removal has nothing to take out there.
    removeDNS(QStringLiteral("utun9"));
    removeDNS(QStringLiteral("utun8"));
    EXPECT_EQ(m_store.value(kGlobal).toMap(),
              stored({{kOrder,
                       QStringList{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}},
                      {QStringLiteral("Extra"), extra}}));

    // Without the global key neither setting nor removing makes one up.
    ASSERT_FALSE(m_store.removeValue(kGlobal).failed());
    // Even full DNS, which would go to the front of the order, must not create the key when the
    // host has none.
    setDNS(QStringLiteral("utun7"), true);
    removeDNS(QStringLiteral("utun7"));
    EXPECT_FALSE(m_store.value(kGlobal).isValid());
}

TEST_F(QFInterfaceDNSTest, ConcurrentRequestsLoseNoServiceFromTheOrder) {
    constexpr int kPerThread = 12;
    for (int unit = 10; unit < 10 + 2 * kPerThread; ++unit) {
        addInterface(QStringLiteral("utun%1").arg(unit), QStringLiteral("10.99.0.%1").arg(unit));
    }
    set(kGlobal, QVariantMap{{kOrder, QVariantList{QStringLiteral("A")}}});
    IN_NAMESPACE({
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t) {
            // The first thread takes utun10 to utun21, the second utun22 to utun33, so they share
            // no interface, only the order. Each request adds itself to the list it has read; two
            // requests that read the same list would lose one entry. The threads are started
            // inside the namespace and so belong to it.
            threads.emplace_back([this, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    const Settings settings =
                        oneServer(true, QStringLiteral("utun%1").arg(10 + t * kPerThread + i));
                    m_dns->handleSetInterfaceDNS(content(settings));
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    });
    const QStringList order = m_store.value(kGlobal).toMap().value(kOrder).toStringList();
    // 24 tunnels and the host's "A" make 25 entries; a duplicate would raise the number and a lost
    // one lower it.
    EXPECT_EQ(order.size(), 2 * kPerThread + 1);
    for (int unit = 10; unit < 10 + 2 * kPerThread; ++unit) {
        EXPECT_TRUE(order.contains(id(QStringLiteral("utun%1").arg(unit)))) << unit;
    }
    // Each tunnel goes to the front, so the host's service ends up last whatever order the threads
    // ran in.
    EXPECT_EQ(order.last(), QStringLiteral("A"));
    EXPECT_EQ(m_resolver->links().size(), 2 * kPerThread);
}

TEST_F(QFInterfaceDNSTest, BadNamesAndInterfacesWithoutAddressesChangeNothing) {
    const auto before = snapshot(m_root.path());
    // The first five fail the name check: no number, upper-case letters, a digit in front, no name
    // at all, and characters after the number. utun99 has a valid form but is not in the store.
    for (const char* name : {"utun", "UTUN7", "7utun", "", "utun7;reboot", "utun99"}) {
        SCOPED_TRACE(name);
        const Settings settings = oneServer(true, QString::fromLatin1(name));
        IN_NAMESPACE({
            m_dns->handleSetInterfaceDNS(content(settings));
            m_dns->handleRemoveInterfaceDNS({{QStringLiteral("interface"), settings.interface}});
        });
    }
    // utun99 passes the name check but has no addresses: removing it still flushes.
    EXPECT_EQ(m_flushes, 1);
    EXPECT_EQ(snapshot(m_root.path()), before);
    // This one call comes from the removal of utun99 as well; the requests with bad names do not
    // get as far as the resolver.
    EXPECT_EQ(m_resolver->calls(), 1);
    EXPECT_TRUE(m_resolver->links().isEmpty());

    // An interface whose IPv4 state lists no address counts as having none.
    set(QStringLiteral("State:/Network/Interface/utun6/IPv4"),
        QVariantMap{{QStringLiteral("Addresses"), QVariantList{}}});
    Settings settings;
    settings.interface = QStringLiteral("utun6");
    IN_NAMESPACE({ m_dns->handleSetInterfaceDNS(content(settings)); });
    EXPECT_FALSE(
        m_store.value(key(QStringLiteral("State"), QStringLiteral("utun6"), QStringLiteral("DNS")))
            .isValid());
    // Still the one flush from before: a setting that finds no address stops before it flushes.
    EXPECT_EQ(m_flushes, 1);
}

// The store names ppp0 in the state of the service "l2tp-service", so the DNS has to go under that
// service and not under the identifier that id() would give.
TEST_F(QFInterfaceDNSTest, APPPInterfaceUsesItsPPPServicesIdentifier) {
    addInterface(QStringLiteral("ppp0"), QStringLiteral("10.50.0.2"));
    set(QStringLiteral("State:/Network/Service/l2tp-service/PPP"),
        QVariantMap{{QStringLiteral("InterfaceName"), QStringLiteral("ppp0")}});
    const Settings settings = oneServer(false, QStringLiteral("ppp0"));
    IN_NAMESPACE({ m_dns->handleSetInterfaceDNS(content(settings)); });
    EXPECT_TRUE(m_store.value(QStringLiteral("State:/Network/Service/l2tp-service/DNS")).isValid());
    EXPECT_EQ(m_resolver->links().value(QStringLiteral("ppp0")).servers,
              QStringList{QStringLiteral("10.8.0.1")});
    IN_NAMESPACE({ EXPECT_TRUE(m_dns->removeInterfaceDNS(QStringLiteral("ppp0")).ok()); });
    EXPECT_FALSE(
        m_store.value(QStringLiteral("State:/Network/Service/l2tp-service/DNS")).isValid());
    // The removal takes the DNS it set and leaves the PPP state, which belongs to the service
    // itself.
    EXPECT_TRUE(m_store.value(QStringLiteral("State:/Network/Service/l2tp-service/PPP")).isValid());
}

// Many registrations at once, each handing the whole store to a slow resolver (a desktop's
// systemd-resolved with a dozen tunnels): a tunnel that ends takes its DNS back without waiting
// for all of them in turn. Its removal is in the next reflection after the one under way, which
// also serves every request made meanwhile.
TEST_F(QFInterfaceDNSTest, ATunnelsEndWaitsForTheNextReflectionNotForEveryOneAsked) {
    constexpr int kTunnels = 12;
    const auto resolver = std::make_shared<GatedResolverBackend>();
    m_dns = make(resolver);
    // For unit 20 this gives utun20 with the server 10.20.0.53. It is split DNS, so the requests
    // below are made without a network namespace.
    const auto settingsOf = [](int unit) {
        Settings settings;
        settings.interface = QStringLiteral("utun%1").arg(unit);
        settings.servers = {QStringLiteral("10.%1.0.53").arg(unit)};
        return settings;
    };
    for (int unit = 20; unit < 20 + kTunnels; ++unit) {
        addInterface(QStringLiteral("utun%1").arg(unit), QStringLiteral("10.%1.0.2").arg(unit));
        // The gate is still open, so each of these twelve requests gets its reflection through.
        m_dns->handleSetInterfaceDNS(content(settingsOf(unit)));
    }
    resolver->close();
    // The others register again (the application's reconnects): one reflection is under way,
    // the rest are asked for while it runs.
    std::vector<std::thread> registering;
    // Units 21 to 31, eleven threads. utun20 is left out because it is the tunnel that ends.
    for (int unit = 21; unit < 20 + kTunnels; ++unit) {
        registering.emplace_back(
            [this, unit, &settingsOf] { m_dns->handleSetInterfaceDNS(content(settingsOf(unit))); });
    }
    // Twelve reflections went through during the set-up, so the thirteenth is the one now held at
    // the gate.
    ASSERT_TRUE(resolver->waitUntilEntered(kTunnels + 1));
    std::atomic<bool> withdrawn{false};
    // On a thread of its own, because the withdrawal blocks until its reflection is through the
    // gate and the test has to work the gate meanwhile.
    std::thread ending([&] {
        m_dns->withdrawInterfaceDNS(QStringLiteral("utun20"));
        withdrawn = true;
    });
    // Its keys go just before it asks for its reflection: by the time the one under way ends,
    // the next may have begun without it.
    ASSERT_TRUE(eventually([&] {
        return !m_store
                    .value(key(QStringLiteral("State"), QStringLiteral("utun20"),
                               QStringLiteral("DNS")))
                    .isValid();
    }));
    int reflections = 0;
    // The second condition ends the loop after 24 reflections, so a withdrawal that does not
    // return leads to a failed check and not to an endless run.
    while (!withdrawn.load() && reflections < 2 * kTunnels) {
        ASSERT_TRUE(resolver->passOne());
        ++reflections;
        // The withdrawal's reflection may have just passed: give its thread time to see it, on a
        // busy machine too (the old wait for every registration in turn passed more than three).
        eventually([&] { return withdrawn.load(); }, std::chrono::seconds(2));
    }
    // At most the one under way, one that may have begun before the withdrawal asked, and the one
    // that serves it. Waiting for the eleven registrations in turn would take far more.
    EXPECT_LE(reflections, 3) << "the tunnel's end waited for the other registrations in turn";
    // Opened before the joins: registering threads may still be held at the gate, and joining them
    // while it is closed would not end.
    resolver->open();
    ending.join();
    for (std::thread& thread : registering) {
        thread.join();
    }
}
