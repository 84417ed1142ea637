/** @brief The OpenVPN dialect: inline blocks, the unsafe-command scan, sanitising and servers. */
#include "framework/config/QFOpenVPNConfiguration.h"

#include "tests/framework/config/WrittenConfiguration.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Parses without a file path, so relative file names in the text have no folder to be resolved
// against.
std::unique_ptr<QFOpenVPNConfiguration> readOpenVPN(const QString& text) {
    return QFVPNConfiguration::configurationWithData<QFOpenVPNConfiguration>(text);
}

/// The whole of a string literal, NUL characters inside it included.
template <std::size_t N> QByteArray withNuls(const char (&text)[N]) {
    // N counts the terminating NUL that the compiler adds, so it is left out. Without the explicit
    // length, QByteArray would stop at the first NUL inside the text.
    return QByteArray(text, N - 1);
}

// Gives the label of one finding, or a null string when nothing was found.
QString scan(const char* text, const QStringList& allowed = {}) {
    return readOpenVPN(QString::fromUtf8(text))->findUnsafeCommandsWithAllowCommands(allowed);
}

TEST(QFOpenVPNConfiguration, CommandLineStyleNames) {
    // Two leading dashes are removed when a name follows: "--remote" is stored as remote and
    // "---x" as -x. Names made of dashes alone, "----" and "--", stay as they are.
    auto configuration =
        readOpenVPN(QStringLiteral("--remote vpn.example 1194\n---x 1\n---- 2\n--\n"));
    EXPECT_TRUE(configuration->commandExists(QStringLiteral("remote")));
    EXPECT_TRUE(configuration->commandExists(QStringLiteral("-x")));
    EXPECT_TRUE(configuration->commandExists(QStringLiteral("----")));
    EXPECT_TRUE(configuration->commandExists(QStringLiteral("--")));
    EXPECT_FALSE(configuration->commandExists(QStringLiteral("--remote")));
}

struct ScanCase {
    const char* text;
    const char* expected; // nullptr: safe
};

TEST(QFOpenVPNConfiguration, UnsafeCommandScan) {
    // One finding is reported, chosen by the order of the checks and not by the order of the
    // lines: "tls-verify x" stands first in its text, yet "up" is the result. "setenv opt" is
    // looked through to the option behind it, and other setenv names pass only in accepted forms,
    // so OPENVPN_X passes while OPENVPN-X does not.
    const ScanCase cases[] = {
        {"remote a\nclient\n", nullptr},
        {"remote a\nup /bin/x\n", "up"},
        {"tls-verify x\nup y\n", "up"},
        {"plugin x.so\nmanagement 127.0.0.1 1\n", "plugin"},
        {"--script-security 2\n", "script-security"},
        {"setenv opt plugin x.so\n", "plugin"},
        {"setenv opt block-outside-dns\n", nullptr},
        {"setenv opt\n", nullptr},
        {"setenv FOO bar\n", "setenv FOO"},
        {"setenv OPENVPN_X 1\nsetenv UV_ID 1\nsetenv CLIENT_CERT 0\n", nullptr},
        {"setenv OPENVPN-X 1\n", "setenv OPENVPN-X"},
        {"http-proxy p 8080 auto\n", nullptr},
        {"http-proxy p 8080 stdin basic\n", nullptr},
        {"http-proxy p 8080 /etc/creds\n", "http-proxy (with authfile)"},
        {"socks-proxy p 1080 stdin\n", nullptr},
        {"socks-proxy p 1080 auto\n", "socks-proxy (with authfile)"},
        {"auth-user-pass\n", nullptr},
        {"auth-user-pass /etc/passwd\n", "auth-user-pass (with authfile)"},
        {"<auth-user-pass>\nuser\npass\n</auth-user-pass>\n", nullptr},
        {"crl-verify crl.pem\n", nullptr},
        {"crl-verify dir dir\n", "crl-verify (with directory flag)"},
        {"dev-node utun5\ndev-node tap0\ndev-node en0\n", nullptr},
        {"dev-node disk2\n", "dev-node (with custom node)"},
        {"dev-node\n", "dev-node (with custom node)"},
        // Order: the plain list first, then setenv, then the labelled forms.
        {"auth-user-pass f\nsetenv X 1\nlog /tmp/x\n", "log"},
        // A quoted name with a space is never stored, so it cannot hide "up" from the scan.
        {"\"up /bin/evil\"\n", nullptr},
        {"u\"p\" /bin/evil\n", "up"},
        // Options that change where OpenVPN finds the files that relative names name.
        {"remote a\ncd /tmp/connection.other\n", "cd"},
        {"setenv opt cd /tmp\n", "cd"},
        {"chroot /tmp\n", "chroot"},
        {"daemon\n", "daemon"},
        // Options that change how OpenVPN reads the options after them.
        {"ignore-unknown-option foo\n", "ignore-unknown-option"},
        {"setenv opt ignore-unknown-option foo\n", "ignore-unknown-option"},
        {"setenv FORWARD_COMPATIBLE 1\n", "setenv FORWARD_COMPATIBLE"},
        // A lone tag OpenVPN takes for an inline file that this dialect does not know.
        {"remote a\n<foo>\n", "<foo> (unknown inline block)"},
        {"remote a\n\"<foo>\"\n", "<foo> (unknown inline block)"},
        {"remote a\n--<foo>\n", "<foo> (unknown inline block)"},
        {"remote a\n<foo> # comment\n", "<foo> (unknown inline block)"},
        {"remote a\n<foo> x\n", nullptr},
        {"<connection>\nremote a\n<foo>\n</connection>\n", "<foo> (unknown inline block)"},
    };
    for (const ScanCase& c : cases) {
        const QString result = scan(c.text);
        // Tests for null, not for empty, because null is the scan's way of saying that nothing was
        // found.
        if (c.expected == nullptr) {
            EXPECT_TRUE(result.isNull()) << c.text << " gave " << qPrintable(result);
        } else {
            EXPECT_EQ(result, QString::fromUtf8(c.expected)) << c.text;
        }
    }
}

TEST(QFOpenVPNConfiguration, EveryListedUnsafeOptionIsFound) {
    // The options that run programs or open a control channel are on the list whatever else
    // changes in it.
    for (const char* name : {"up", "down", "plugin", "script-security", "management", "config"}) {
        EXPECT_TRUE(QFOpenVPNConfiguration::unsafeOptions().contains(QString::fromLatin1(name)))
            << name;
    }
    // Takes the names from the list itself, so a newly added option is tested at once, both as a
    // plain command and behind "setenv opt".
    for (const QString& name : QFOpenVPNConfiguration::unsafeOptions()) {
        EXPECT_EQ(readOpenVPN(QStringLiteral("remote a\n%1 x\n").arg(name))->findUnsafeCommands(),
                  name);
        EXPECT_EQ(readOpenVPN(QStringLiteral("setenv opt %1 x\n").arg(name))->findUnsafeCommands(),
                  name);
    }
}

TEST(QFOpenVPNConfiguration, AllowListExemptsOnlyThePlainList) {
    // The four names are exempt together, but "ipchange" is not among them and is still reported.
    const QStringList scripts = {QStringLiteral("up"), QStringLiteral("down"),
                                 QStringLiteral("route-up"), QStringLiteral("route-pre-down")};
    EXPECT_TRUE(scan("up /x\ndown /y\n", scripts).isNull());
    EXPECT_EQ(scan("up /x\nipchange /y\n", scripts), QStringLiteral("ipchange"));
    // Allowing one name exempts nothing else: "up" is not on the list given here, so it is the
    // result.
    EXPECT_EQ(scan("up /x\nauth-user-pass f\n", {QStringLiteral("auth-user-pass")}),
              QStringLiteral("up"));
}

TEST(QFOpenVPNConfiguration, ScanSeesWhatIsWrittenNotWhatIsHeld) {
    auto configuration = readOpenVPN(QStringLiteral("remote a\n"));
    // An empty first parameter would be written as nothing, leaving "up" as the first word after
    // remote when read back. The scan reports the command as one that cannot be written and does
    // not pass it.
    configuration->setCommand(QStringLiteral("remote"),
                              {QString(), QStringLiteral("up"), QStringLiteral("/bin/x")});
    EXPECT_EQ(configuration->findUnsafeCommands(), QStringLiteral("remote (cannot be written)"));
}

TEST(QFOpenVPNConfiguration, LinesOpenVPNWouldReadInPiecesAreNotWritten) {
    // OpenVPN reads a line in pieces of 255 bytes inside an inline file and 256 outside one: a
    // longer block line ends its block early when its rest begins with the closing tag, and a
    // longer meta line (a comment to OpenVPN) goes on as an option.
    const QString longest(254, QLatin1Char('y'));
    // One byte over the longest line that can be written.
    const QString tooLong(255, QLatin1Char('y'));
    // Each of these characters takes two bytes, so 127 of them make 254. Adding one y gives 255
    // bytes in only 128 characters, which shows that the limit counts bytes and not characters.
    const QString wideLongest = QString(127, QChar(0x00e9)); // 254 bytes in UTF-8
    const QString wideTooLong = wideLongest + QLatin1Char('y');
    // Blocks, meta commands and plain commands are each tried over the limit. The last row sits
    // exactly on it: "verb " takes 5 bytes, and 254 - 5 letters fill the rest.
    const struct {
        QString text;
        const char* expected; // nullptr: safe
    } rows[] = {
        {QStringLiteral("remote a\n<ca>\n") + longest + QStringLiteral("\n</ca>\n"), nullptr},
        {QStringLiteral("remote a\n<ca>\n") + wideLongest + QStringLiteral("\n</ca>\n"), nullptr},
        {QStringLiteral("remote a\n<ca>\n") + tooLong + QStringLiteral("</ca>\nplugin x\n</ca>\n"),
         "ca (cannot be written)"},
        {QStringLiteral("remote a\n<ca>\n") + wideTooLong + QStringLiteral("\n</ca>\n"),
         "ca (cannot be written)"},
        {QStringLiteral("remote a\n#tolvane name ") + tooLong + QStringLiteral(" plugin x\n"),
         "name (cannot be written)"},
        {QStringLiteral("remote a\nverb 3 ") + tooLong + QStringLiteral("\n"),
         "verb (cannot be written)"},
        {QStringLiteral("remote a\nverb ") + longest.left(254 - 5) + QStringLiteral("\n"), nullptr},
    };
    for (const auto& row : rows) {
        // Only the start of the text, since the rows hold hundreds of filler characters.
        SCOPED_TRACE(row.text.left(40).toStdString());
        const QString result = readOpenVPN(row.text)->findUnsafeCommands();
        if (row.expected == nullptr) {
            EXPECT_TRUE(result.isNull()) << qPrintable(result);
        } else {
            EXPECT_EQ(result, QString::fromUtf8(row.expected));
        }
    }
    auto edited = readOpenVPN(QStringLiteral("remote a\n"));
    // The setter applies the same limit at once, so an overlong line is refused before it is
    // stored and does not wait for the scan.
    EXPECT_FALSE(edited->setMultilineCommand(QStringLiteral("ca"), tooLong).ok());
    EXPECT_TRUE(edited->setMultilineCommand(QStringLiteral("ca"), longest).ok());
}

TEST(QFOpenVPNConfiguration, InlineBlocksRoundTrip) {
    // Five cases in one text: lines inside a block keep their leading #, a tag may have spaces
    // around it, an empty block is kept, a tag with an unknown name becomes a command, and a block
    // without its closing tag is not stored.
    auto configuration =
        readOpenVPN(QStringLiteral("remote a\n"
                                   "<ca>\n-----BEGIN CERTIFICATE-----\n# not "
                                   "stripped\nMIIB\n-----END CERTIFICATE-----\n</ca>\n"
                                   "  <tls-auth>  \n#\n# 2048 bit key\n</tls-auth>\n"
                                   "<dh>\n</dh>\n"
                                   "<notablock>\n"
                                   "<key>\nunterminated\n"));
    const QString ca = configuration->getMultilineCommand(QStringLiteral("ca"));
    EXPECT_EQ(ca, QStringLiteral("-----BEGIN CERTIFICATE-----\n# not stripped\nMIIB\n"
                                 "-----END CERTIFICATE-----\n"));
    EXPECT_EQ(configuration->getMultilineCommand(QStringLiteral("tls-auth")),
              QStringLiteral("#\n# 2048 bit key\n"));
    EXPECT_EQ(configuration->getMultilineCommand(QStringLiteral("dh")), QStringLiteral(""));
    EXPECT_FALSE(configuration->multilineCommandExists(QStringLiteral("key")));
    EXPECT_TRUE(configuration->commandExists(QStringLiteral("<notablock>")));

    QString text = written(*configuration);
    // Every round reads what the previous one wrote. Text and blocks must both stay the same, so a
    // profile does not change by being opened and saved repeatedly.
    for (int round = 0; round < 3; ++round) {
        auto again = readOpenVPN(text);
        EXPECT_EQ(again->getMultilineCommands(), configuration->getMultilineCommands());
        EXPECT_EQ(written(*again), text);
        text = written(*again);
    }
}

TEST(QFOpenVPNConfiguration, AccessServerBundleBecomesWebCABlock) {
    // The certificate arrives as comment lines between two marker lines. "# " is removed from the
    // front of each line, while "#nospace" has no space after the # and is kept whole.
    auto configuration = readOpenVPN(QStringLiteral("# OVPN_ACCESS_SERVER_WEB_CA_BUNDLE_START\n"
                                                    "# -----BEGIN CERTIFICATE-----\n"
                                                    "# MIIC\n"
                                                    "#nospace\n"
                                                    "# -----END CERTIFICATE-----\n"
                                                    "# OVPN_ACCESS_SERVER_WEB_CA_BUNDLE_STOP\n"));
    EXPECT_EQ(configuration->getMultilineCommand(QStringLiteral("web-ca")),
              QStringLiteral("-----BEGIN CERTIFICATE-----\nMIIC\n#nospace\n"
                             "-----END CERTIFICATE-----\n"));
    const QString text = written(*configuration);
    // From here on it is written as an ordinary block, without the marker lines, and the last line
    // reads it back the same.
    EXPECT_TRUE(text.contains(QStringLiteral("<web-ca>\n-----BEGIN CERTIFICATE-----\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("-----END CERTIFICATE-----\n</web-ca>\n")));
    EXPECT_EQ(readOpenVPN(text)->getMultilineCommands(), configuration->getMultilineCommands());
}

TEST(QFOpenVPNConfiguration, BlocksThatWouldEndEarlyAreRefused) {
    // Stripping "# " from this line would store the block's own end tag.
    auto configuration = readOpenVPN(QStringLiteral("# OVPN_ACCESS_SERVER_WEB_CA_BUNDLE_START\n"
                                                    "# </web-ca>\n"
                                                    "# up /bin/evil\n"
                                                    "# OVPN_ACCESS_SERVER_WEB_CA_BUNDLE_STOP\n"));
    // The whole block is dropped, not just the offending line. The "up" line stays a comment and
    // does not become a command either.
    EXPECT_FALSE(configuration->multilineCommandExists(QStringLiteral("web-ca")));
    EXPECT_FALSE(configuration->commandExists(QStringLiteral("up")));

    auto edited = readOpenVPN(QStringLiteral("remote a\n"));
    // Spaces around the closing tag do not hide it: the block would end there, and "up" would be
    // read as an option.
    EXPECT_FALSE(edited
                     ->setMultilineCommand(QStringLiteral("ca"),
                                           QStringLiteral("x\n  </ca>  \nup /bin/evil\n"))
                     .ok());
    // The marker that ends a commented bundle is refused inside a block as well.
    EXPECT_FALSE(
        edited
            ->setMultilineCommand(QStringLiteral("ca"),
                                  QStringLiteral("x\n# OVPN_ACCESS_SERVER_WEB_CA_BUNDLE_STOP\n"))
            .ok());
    // U+2028 counts as a line break when text is split, so the closing tag after it would stand at
    // the start of a line.
    EXPECT_FALSE(
        edited->setMultilineCommand(QStringLiteral("ca"), QStringLiteral("x\u2028</ca>\nup y"))
            .ok());
    // A name that is not a known block would have its content read as options, so it cannot be set
    // at all.
    EXPECT_FALSE(
        edited->setMultilineCommand(QStringLiteral("notablock"), QStringLiteral("up /bin/evil\n"))
            .ok());
    // Here the line starts with #, so the tag in it closes nothing and the text is accepted.
    EXPECT_TRUE(
        edited->setMultilineCommand(QStringLiteral("ca"), QStringLiteral("# </ca> in a comment\n"))
            .ok());
    EXPECT_TRUE(readOpenVPN(written(*edited))->findUnsafeCommands().isNull());
}

TEST(QFOpenVPNConfiguration, AClosingTagWithAnythingAfterItEndsTheBlockAsOpenVPNReadsIt) {
    // OpenVPN 2.6 ends the block at each of these lines and reads the next one as an option.
    for (const QString& closing :
         {QStringLiteral("</ca> # x"), QStringLiteral("</ca>x"), QStringLiteral("</ca>\tjunk")}) {
        SCOPED_TRACE(closing.toStdString());
        auto configuration = readOpenVPN(QStringLiteral("remote a\n<ca>\nxx\n") + closing +
                                         QStringLiteral("\nup /bin/evil\n"));
        // The closing line is not part of the block, and the line after it is read as a command.
        // That is why the scan below finds "up".
        EXPECT_EQ(configuration->getMultilineCommand(QStringLiteral("ca")), QStringLiteral("xx\n"));
        EXPECT_EQ(configuration->findUnsafeCommands(), QStringLiteral("up"));
        auto edited = readOpenVPN(QStringLiteral("remote a\n"));
        // The setter must recognise the same closing forms as the reader; otherwise an edit could
        // store a block that ends early once written.
        EXPECT_FALSE(
            edited
                ->setMultilineCommand(QStringLiteral("ca"), QStringLiteral("x\n") + closing +
                                                                QStringLiteral("\nup /bin/evil\n"))
                .ok());
    }
}

TEST(QFOpenVPNConfiguration, CommandLinesThatLookLikeBlockStartsAreNotKept) {
    // "<c\a>" reads as the command "<ca>", which would be written as a block start.
    auto configuration = readOpenVPN(QStringLiteral("<c\\a>\nup /bin/evil\n"));
    EXPECT_FALSE(configuration->commandExists(QStringLiteral("<ca>")));
    // The name is refused when set directly, just as it is when read from text.
    EXPECT_FALSE(configuration->setCommand(QStringLiteral("<ca>")));
}

TEST(QFOpenVPNConfiguration, SanitiseRewritesImportedProfiles) {
    auto configuration = readOpenVPN(QStringLiteral(
        "client\ndev tun\nproto tcp\nport 443\nremote a.example\nremote b.example 1195 udp\n"
        "log /tmp/x\nuser nobody\nverb 11\ndev-type tap\nscript-security 2\n"
        "management-external-cert macosx-keychain:Alice Cert\n<dh>\nDH\n</dh>\n"));
    // Each expectation below follows from this one call on the profile above.
    configuration->sanitize();
    // "client" is replaced by the two options it stands for, pull and tls-client, both without
    // parameters.
    EXPECT_EQ(configuration->getCommand(QStringLiteral("pull")), QStringList());
    EXPECT_EQ(configuration->getCommand(QStringLiteral("tls-client")), QStringList());
    for (const char* gone : {"client", "proto", "port", "log", "user", "dev-type",
                             "script-security", "management-external-cert"}) {
        EXPECT_FALSE(configuration->commandExists(QString::fromLatin1(gone))) << gone;
    }
    // With a dev line present, its value stays and the dev-type line is removed.
    EXPECT_EQ(configuration->getCommand(QStringLiteral("dev")), QStringList{QStringLiteral("tun")});
    // The global proto and port are moved into the remotes that lack their own: a.example gets 443
    // and tcp-client, while b.example keeps 1195 and udp. Both global lines can then go without
    // changing where the profile connects.
    EXPECT_EQ(
        configuration->getCommands(QStringLiteral("remote")),
        (QFVPNConfiguration::Occurrences{
            {QStringLiteral("a.example"), QStringLiteral("443"), QStringLiteral("tcp-client")},
            {QStringLiteral("b.example"), QStringLiteral("1195"), QStringLiteral("udp")}}));
    // The imported value of 11 is lowered to 5; a value of 4 is kept, as the dhcp case in the next
    // test shows.
    EXPECT_EQ(configuration->getCommand(QStringLiteral("verb")), QStringList{QStringLiteral("5")});
    // The unquoted line splits at its space, so the first parameter is "macosx-keychain:Alice".
    // The text after the colon becomes the identity.
    EXPECT_EQ(configuration->getMetaCommand(QStringLiteral("system-identity")),
              QStringList{QStringLiteral("Alice")});
    // Of the file-like content, the inline block survives sanitising.
    EXPECT_TRUE(configuration->multilineCommandExists(QStringLiteral("dh")));
}

TEST(QFOpenVPNConfiguration, SanitiseDevTypeTlsAuthAndDhcp) {
    // Without a dev line the type is all there is to go by, so dev is filled in from it and
    // dev-type stays. This differs from the profile above, where dev was already given.
    auto devType = readOpenVPN(QStringLiteral("dev-type tap\nremote a\n"));
    devType->sanitize();
    EXPECT_EQ(devType->getCommand(QStringLiteral("dev")), QStringList{QStringLiteral("tap")});
    EXPECT_TRUE(devType->commandExists(QStringLiteral("dev-type")));

    struct TlsCase {
        const char* text;
        QStringList tlsAuth;
    };
    // A separate key-direction is folded into tls-auth as its second parameter. A direction
    // already there wins, so "ta.key 0 extra" stays at 0 and loses the surplus word, and a
    // key-direction without a value adds nothing. The separate line is gone in each case.
    const TlsCase cases[] = {
        {"tls-auth ta.key\nkey-direction 1\n", {QStringLiteral("ta.key"), QStringLiteral("1")}},
        {"tls-auth ta.key 0 extra\nkey-direction 1\n",
         {QStringLiteral("ta.key"), QStringLiteral("0")}},
        {"tls-auth ta.key\nkey-direction\n", {QStringLiteral("ta.key")}},
    };
    for (const TlsCase& c : cases) {
        auto configuration = readOpenVPN(QString::fromUtf8(c.text));
        configuration->sanitize();
        EXPECT_EQ(configuration->getCommand(QStringLiteral("tls-auth")), c.tlsAuth) << c.text;
        EXPECT_FALSE(configuration->commandExists(QStringLiteral("key-direction"))) << c.text;
    }
    // tls-auth names no file here, so there is nothing to attach the direction to, and
    // key-direction is left alone.
    auto bare = readOpenVPN(QStringLiteral("tls-auth\nkey-direction 1\n"));
    bare->sanitize();
    EXPECT_TRUE(bare->commandExists(QStringLiteral("key-direction")));

    // A fixed ifconfig address on a tun device turns the dhcp meta command to false.
    auto dhcp = readOpenVPN(QStringLiteral("dev tun0\nifconfig 10.8.0.2 10.8.0.1\nverb 4\n"));
    dhcp->sanitize();
    EXPECT_EQ(dhcp->getMetaCommand(QStringLiteral("dhcp")), QStringList{QStringLiteral("false")});
    EXPECT_EQ(dhcp->getCommand(QStringLiteral("verb")), QStringList{QStringLiteral("4")});
}

TEST(QFOpenVPNConfiguration, ServersWithDefaultsAndPortRange) {
    struct ServerCase {
        const char* text;
        QList<QStringList> servers;
    };
    // Builds one expected server as host, port and protocol, the order in which getServers returns
    // them.
    auto entry = [](const char* host, const char* port, const char* protocol) {
        return QStringList{QString::fromLatin1(host), QString::fromLatin1(port),
                           QString::fromLatin1(protocol)};
    };
    // Missing parts are filled in: the port from port, then rport, then 1194, and the protocol
    // from proto, then udp. Ports 0 and 70000 are out of range and give 1194. In the last row port
    // 443 wins over rport 9. A remote without a host is skipped, and tcp-server falls back to udp.
    const ServerCase cases[] = {
        {"remote a.example\nproto tcp\n", {entry("a.example", "1194", "tcp-client")}},
        {"remote b.example 0\n", {entry("b.example", "1194", "udp")}},
        {"remote b.example 70000\n", {entry("b.example", "1194", "udp")}},
        {"remote c 1 tcp6\nrport 9\nremote d\n",
         {entry("c", "1", "tcp6-client"), entry("d", "9", "udp")}},
        {"remote e 5 tcp-server\nremote\n", {entry("e", "5", "udp")}},
        {"port 443\nrport 9\nproto udp6\nremote f\n", {entry("f", "443", "udp6")}},
    };
    for (const ServerCase& c : cases) {
        EXPECT_EQ(readOpenVPN(QString::fromUtf8(c.text))->getServers(), c.servers) << c.text;
    }
    // No remote at all gives no list, and a remote without a host gives no server; callers must
    // check before using either result.
    EXPECT_FALSE(readOpenVPN(QStringLiteral("dev tun\n"))->getServers());
    EXPECT_FALSE(readOpenVPN(QStringLiteral("remote\n"))->getServer());
    EXPECT_EQ(readOpenVPN(QStringLiteral("remote g 1\n"))->getServerAddress(), QStringLiteral("g"));
}

TEST(QFOpenVPNConfiguration, ServersFromText) {
    auto configuration = readOpenVPN(QStringLiteral("remote old\n"));
    // Commas, spaces and tabs separate the entries. Hosts are put in lower case and brackets
    // around an IPv6 address are removed, while an address without brackets is taken whole, since
    // its colons cannot mark a port. The fallback port "0" is itself invalid, so entries without a
    // usable port, such as host:99999, end up with 1194.
    configuration->setServersWithString(
        QStringLiteral("VPN.example:443:TCP, [fd00::1]:1195\t2001:db8::2  host:99999 plain:udp6"),
        QStringLiteral("udp"), QStringLiteral("0"));
    EXPECT_EQ(
        configuration->getCommands(QStringLiteral("remote")),
        (QFVPNConfiguration::Occurrences{
            {QStringLiteral("vpn.example"), QStringLiteral("443"), QStringLiteral("tcp-client")},
            {QStringLiteral("fd00::1"), QStringLiteral("1195"), QStringLiteral("udp")},
            {QStringLiteral("2001:db8::2"), QStringLiteral("1194"), QStringLiteral("udp")},
            {QStringLiteral("host"), QStringLiteral("1194"), QStringLiteral("udp")},
            {QStringLiteral("plain"), QStringLiteral("1194"), QStringLiteral("udp6")}}));
    // Separators alone name no server, so the five entries stay and are not replaced by an empty
    // list.
    configuration->setServersWithString(QStringLiteral(" , "), QStringLiteral("udp"),
                                        QStringLiteral("1194"));
    EXPECT_EQ(configuration->getCommands(QStringLiteral("remote"))->size(), 5);
}

TEST(QFOpenVPNConfiguration, ScriptCommandsHoldOneCommandLine) {
    auto configuration = readOpenVPN(QStringLiteral("up \"/usr/bin/my script\" arg\n"));
    // The program and its arguments become one parameter holding a whole command line, quoted
    // within itself because the path contains a space.
    configuration->setScriptCommand(QStringLiteral("up"),
                                    {QStringLiteral("/opt/my tools/up.sh"), QStringLiteral("-v")});
    EXPECT_EQ(configuration->getCommand(QStringLiteral("up")),
              QStringList{QStringLiteral("\"/opt/my tools/up.sh\" -v")});
    // Writing quotes that single parameter once more, so reading has to undo two layers to get the
    // path and argument back.
    auto reread = readOpenVPN(written(*configuration));
    EXPECT_EQ(reread->getScriptCommand(QStringLiteral("up")),
              (QStringList{QStringLiteral("/opt/my tools/up.sh"), QStringLiteral("-v")}));
    // A command that is not a script passes through unchanged, and one that is absent gives no
    // value.
    configuration->setScriptCommand(QStringLiteral("verb"), {QStringLiteral("3")});
    EXPECT_EQ(configuration->getScriptCommand(QStringLiteral("verb")),
              QStringList{QStringLiteral("3")});
    EXPECT_FALSE(configuration->getScriptCommand(QStringLiteral("down")));
}

TEST(QFOpenVPNConfiguration, InterfaceTypeAndSystemProxy) {
    EXPECT_EQ(readOpenVPN(QStringLiteral("dev tap0\n"))->getNetworkInterfaceType(),
              QStringLiteral("tap"));
    // "tap" must be followed by a number to count as that type; other names and a missing name
    // give tun.
    EXPECT_EQ(readOpenVPN(QStringLiteral("dev tapx\n"))->getNetworkInterfaceType(),
              QStringLiteral("tun"));
    EXPECT_EQ(readOpenVPN(QStringLiteral("dev\n"))->getNetworkInterfaceType(),
              QStringLiteral("tun"));
    EXPECT_EQ(readOpenVPN(QStringLiteral("#tolvane systemproxy HTTP ntlm\n"))->getSystemProxy(),
              (QVariantMap{{QStringLiteral("proxyType"), QStringLiteral("HTTP")},
                           {QStringLiteral("proxyAuthentication"), QStringLiteral("ntlm")}}));
    // An authentication method that is not supported becomes "none", while the proxy type is kept.
    EXPECT_EQ(readOpenVPN(QStringLiteral("#tolvane systemproxy SOCKS kerberos\n"))
                  ->getSystemProxy()
                  .value(QStringLiteral("proxyAuthentication")),
              QStringLiteral("none"));
    // The type is matched with its case, so lower-case "http" is not recognised and the result is
    // empty.
    EXPECT_TRUE(
        readOpenVPN(QStringLiteral("#tolvane systemproxy http\n"))->getSystemProxy().isEmpty());
}

TEST(QFOpenVPNConfiguration, ReadsReferencedFiles) {
    TemporaryRoot root;
    const QString folder = root.file(QStringLiteral("AB12"));
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile ca(folder + QStringLiteral("/ca.crt"));
    ASSERT_TRUE(ca.open(QIODevice::WriteOnly));
    ca.write("CA BYTES");
    // Closed before the configuration reads it, so the buffered bytes are in the file.
    ca.close();
    // Covers three kinds of reference: a name relative to the configuration's folder, a file that
    // does not exist, and an absolute path to the same file.
    auto configuration = QFVPNConfiguration::configurationWithData<QFOpenVPNConfiguration>(
        QStringLiteral("ca ca.crt\ncert missing.crt\nkey %1\n").arg(ca.fileName()),
        folder + QStringLiteral("/config.conf"));
    const QMap<QString, QByteArray> files = configuration->readReferencedFileData();
    // The missing certificate is left out and raises no error. QMap keeps its keys sorted, so this
    // order is stable.
    EXPECT_EQ(files.keys(), (QStringList{QStringLiteral("ca"), QStringLiteral("key")}));
    EXPECT_EQ(files.value(QStringLiteral("ca")), QByteArray("CA BYTES"));
    // "key" points at the same file as "ca", so this is the Base64 form of the bytes written
    // above.
    EXPECT_EQ(configuration->readReferencedBase64EncodedFileData().value(QStringLiteral("key")),
              QStringLiteral("Q0EgQllURVM="));
    // Without a configuration path there is no folder for the relative name, so nothing is read.
    auto unbound = readOpenVPN(QStringLiteral("ca ca.crt\n"));
    EXPECT_TRUE(unbound->readReferencedFileData().isEmpty());
}

} // namespace

TEST(QFOpenVPNConfiguration, ANulEndsTheLineAsOpenVPNReadsIt) {
    // OpenVPN 2.6 reads each of these lines only up to the NUL.
    const std::pair<QByteArray, const char*> rows[] = {
        {withNuls("remote a\ndaemon\0 junk\n"), "daemon"},
        {withNuls("remote a\nsyslog\0x\n"), "syslog"},
        {withNuls("remote a\n<ca>\0junk\nup /bin/x\n</ca>\n"), nullptr},
        {withNuls("remote a\n<ca>\nxx\n</ca>\0junk\nup /bin/x\n"), "up"},
        {withNuls("remote a\n<ca>\nxx\n\0</ca>\nup /bin/x\n</ca>\n"), nullptr},
    };
    for (const auto& [text, expected] : rows) {
        // Built with its length, so the trace shows the text beyond the NUL.
        SCOPED_TRACE(text.toStdString());
        const QString found = readOpenVPN(QString::fromUtf8(text))->findUnsafeCommands();
        if (expected == nullptr) {
            EXPECT_TRUE(found.isNull()) << found.toStdString();
        } else {
            EXPECT_EQ(found, QString::fromLatin1(expected));
        }
    }
    // A parameter holding a NUL would reach OpenVPN cut short: it cannot be written.
    auto configuration = readOpenVPN(QStringLiteral("remote a\n"));
    // Setting the value succeeds; it is refused when written. The scan must report it as well,
    // since the part before the NUL looks like an accepted node name.
    configuration->setCommand(QStringLiteral("dev-node"),
                              {QStringLiteral("utun1") + QChar(u'\0') + QStringLiteral("/dev/x")});
    EXPECT_FALSE(configuration->generateRawConfigurationData().ok());
    EXPECT_EQ(configuration->findUnsafeCommands(), QStringLiteral("dev-node (cannot be written)"));
    // Nor can a block line holding one: OpenVPN would read the line cut short.
    EXPECT_FALSE(
        configuration
            ->setMultilineCommand(QStringLiteral("ca"),
                                  QStringLiteral("x") + QChar(u'\0') + QStringLiteral("</ca>\n"))
            .ok());
}

TEST(QFOpenVPNConfiguration, ConnectionBlocksAreKeptInOrderAndScanned) {
    // Two blocks with the same name, the second with an option of its own, and an ordinary block
    // after them.
    const QString profile = QStringLiteral(
        "client\nauth-user-pass\n<connection>\nremote a.example 1194 udp\n</connection>\n"
        "<connection>\nremote b.example 443 tcp-client\nhttp-proxy p 8080 auto\n</connection>\n"
        "<ca>\nxx\n</ca>\n");
    auto configuration = readOpenVPN(profile);
    // Options inside a connection block belong to that block and do not show up as commands of the
    // profile itself.
    EXPECT_FALSE(configuration->commandExists(QStringLiteral("remote")));
    EXPECT_EQ(configuration->getRepeatedMultilineCommands(QStringLiteral("connection")),
              (QStringList{QStringLiteral("remote a.example 1194 udp\n"),
                           QStringLiteral("remote b.example 443 tcp-client\n"
                                          "http-proxy p 8080 auto\n")}));
    // Each block is parsed into a configuration of its own, so its options can be queried like
    // those of a whole profile.
    const auto blocks = configuration->connectionBlocks();
    ASSERT_EQ(blocks.size(), 2);
    EXPECT_EQ(blocks.at(1)->getCommand(QStringLiteral("remote")),
              (QStringList{QStringLiteral("b.example"), QStringLiteral("443"),
                           QStringLiteral("tcp-client")}));
    EXPECT_TRUE(configuration->findUnsafeCommands().isNull());

    // Saved and read again, and saved once more: the same blocks, the same text.
    const QString once = written(*configuration);
    EXPECT_TRUE(once.contains(QStringLiteral("<connection>\nremote a.example 1194 udp\n"
                                             "</connection>\n<connection>\nremote b.example")));
    auto again = readOpenVPN(once);
    EXPECT_EQ(again->getRepeatedMultilineCommands(QStringLiteral("connection")),
              configuration->getRepeatedMultilineCommands(QStringLiteral("connection")));
    EXPECT_EQ(written(*again), once);

    // OpenVPN reads the options of a block, so the scan does too.
    const ScanCase cases[] = {
        {"<connection>\nremote a\nhttp-proxy p 8080 /etc/creds\n</connection>\n",
         "http-proxy (with authfile)"},
        {"<connection>\nremote a\nsetenv opt plugin x.so\n</connection>\n", "plugin"},
        {"<connection>\nremote a\n</connection> x\nup /bin/x\n", "up"},
        // A stray closing tag opens an inline file for OpenVPN, so does a tag of another case.
        {"<connection>\nremote a\n</connection> x\nup /bin/x\n</connection>\n",
         "</connection> (unknown inline block)"},
        {"remote a\n<Connection>\nup /bin/x\n", "<Connection> (unknown inline block)"},
    };
    for (const ScanCase& row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(scan(row.text), QString::fromLatin1(row.expected));
    }
}

// The text the helper saves, read by Debian's openvpn itself (parsed only: --show-ciphers runs
// nothing): an option that OpenVPN reads is one that this dialect read too, never a hidden one.
TEST(QFOpenVPNConfiguration, OpenVPNReadsNoOptionTheDialectDidNotSee) {
    const QString openvpn = QStringLiteral("/usr/sbin/openvpn");
    // The comparison needs the real program, so the test is skipped, not failed, on machines that
    // do not have it.
    if (!QFileInfo::exists(openvpn)) {
        GTEST_SKIP() << "needs Debian's openvpn";
    }
    // A made-up option name. OpenVPN complains about an option it does not know, so its complaint
    // shows that it read the line as an option and not as block content or a comment.
    const QString probe = QStringLiteral("pathmoor-probe");
    const struct {
        QByteArray text;
        bool refused; // the helper never saves it, so OpenVPN never reads it
    } rows[] = {
        {withNuls("remote a\npathmoor-probe\0 junk\n"), false},
        {withNuls("remote a\n<ca>\0junk\npathmoor-probe\n</ca>\n"), false},
        {withNuls("remote a\n<ca>\nxx\n\0</ca>\npathmoor-probe\n</ca>\n"), false},
        {withNuls("remote a\n<ca>\nxx\n</ca>\0\npathmoor-probe\n"), false},
        {QByteArray("remote a\n<ca>\nxx\n</ca> # pathmoor-probe\n"), false},
        {QByteArray("<connection>\nremote a\npathmoor-probe\n</connection>\n"), false},
        {QByteArray("<connection>\nremote a\n</connection>x\npathmoor-probe\n"), false},
        {QByteArray("<connection>\nremote a\n</connection>x\npathmoor-probe\n</connection>\n"),
         true},
        {QByteArray("remote a\nPathmoor-Probe\n"), false},
        // A block line OpenVPN reads in two pieces, the second one its closing tag.
        {QByteArray("remote a\n<ca>\n") + QByteArray(255, 'y') +
             QByteArray("</ca>\npathmoor-probe\n</ca>\n"),
         true},
        // An unknown lone tag opens an inline file for OpenVPN that swallows the next block's
        // start, and a closing tag inside that block ends it early.
        {QByteArray("remote a\nignore-unknown-option foo\n<foo>\n<ca>\nxx\n</foo>\n"
                    "pathmoor-probe\n</ca>\n"),
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text.toStdString());
        auto configuration = readOpenVPN(QString::fromUtf8(row.text));
        const QString refusal = configuration->findUnsafeCommands();
        // Checks the refusal itself before leaving the row, so a profile that stops being refused,
        // or starts to be, is noticed.
        EXPECT_EQ(!refusal.isNull(), row.refused) << qPrintable(refusal);
        if (!refusal.isNull()) {
            continue;
        }
        // The probe counts as seen at the top level or inside a connection block, because OpenVPN
        // reads options in both places.
        bool seen = configuration->commandExists(probe);
        for (const auto& block : configuration->connectionBlocks()) {
            seen = seen || block->commandExists(probe);
        }
        // A new folder for each row, removed with its content when the row ends.
        QTemporaryDir folder;
        QFile file(folder.filePath(QStringLiteral("config.conf")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Writes the dialect's own output, not the row's text, because that output is what OpenVPN
        // would be given.
        file.write(written(*configuration).toUtf8());
        // Must come before the program starts, or it could read a file whose last bytes are still
        // buffered.
        file.close();
        QProcess program;
        // Joins both output streams, so the complaint is found whichever one it was printed to.
        program.setProcessChannelMode(QProcess::MergedChannels);
        program.start(openvpn, {QStringLiteral("--config"), file.fileName(),
                                QStringLiteral("--show-ciphers")});
        // Also false if the program could not be started, so neither that nor a hang of over ten
        // seconds passes as "option not read".
        ASSERT_TRUE(program.waitForFinished(10000));
        const QString output = QString::fromUtf8(program.readAll());
        // Matches the name between ": " and " (", the form it has in OpenVPN's complaint, so a
        // mention of the probe elsewhere in the output does not count.
        const bool readByOpenVPN =
            output.contains(QStringLiteral(": ") + probe + QStringLiteral(" ("));
        // Equality works both ways: OpenVPN must not read an option the dialect missed, and the
        // dialect must not report one that OpenVPN takes for something else.
        EXPECT_EQ(readByOpenVPN, seen) << output.left(300).toStdString();
    }
}
