/** @brief The IPsec and PPP dialects: two-word option names and their unsafe-option scans. */
#include "framework/config/QFCIPSECVPNConfiguration.h"
#include "framework/config/QFL2TPVPNConfiguration.h"
#include "framework/config/QFPPTPVPNConfiguration.h"
#include "framework/config/QFSSTPVPNConfiguration.h"

#include <gtest/gtest.h>

namespace {

// Feeds short configuration texts to the parsers of four VPN dialects and checks what comes back:
// how words split into option name and arguments, what is written out again, and which option the
// unsafe scan reports. Most cases go through `read`, which turns a UTF-8 literal into an owned
// configuration of the requested dialect. The scan returns a single option name, or a null string
// when it finds none, so the expected values also pin down which option wins when a text holds
// several.
template <typename T> std::unique_ptr<T> read(const char* text) {
    return QFVPNConfiguration::configurationWithData<T>(QString::fromUtf8(text));
}

// The doubled space after `IPSec` must not become part of the joined name, while the space inside
// the quotes must survive as part of one argument.
TEST(QFCIPSECVPNConfiguration, JoinsTwoWordOptionNames) {
    auto configuration = read<QFCIPSECVPNConfiguration>("IPSec gateway vpn.example\n"
                                                        "IPSec  secret \"s3cr et\"\n"
                                                        "ipsec ID group\n"
                                                        "Xauth username bob\n"
                                                        "#tolvane name Branch\n");
    EXPECT_EQ(configuration->getCommand(QStringLiteral("IPSec gateway")),
              QStringList{QStringLiteral("vpn.example")});
    EXPECT_EQ(configuration->getCommand(QStringLiteral("IPSec secret")),
              QStringList{QStringLiteral("s3cr et")});
    // `ipsec ID` is not joined: the name stays one word and `ID` becomes its first argument.
    // `Xauth username` below splits the same way.
    EXPECT_EQ(configuration->getCommand(QStringLiteral("ipsec")),
              (QStringList{QStringLiteral("ID"), QStringLiteral("group")}));
    EXPECT_EQ(configuration->getCommand(QStringLiteral("Xauth")),
              (QStringList{QStringLiteral("username"), QStringLiteral("bob")}));
    const QString text = configuration->generateRawConfigurationData().value();
    // The leading newline in the searched text ties the match to the start of a line, so a name
    // with something written before it would not pass.
    EXPECT_TRUE(text.contains(QStringLiteral("\nIPSec gateway vpn.example\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("\nXauth username bob\n")));
    // Options unknown to the dialect follow the known ones.
    EXPECT_GT(text.indexOf(QStringLiteral("ipsec ID")), text.indexOf(QStringLiteral("Xauth")));
}

TEST(QFCIPSECVPNConfiguration, UnsafeOptions) {
    // Both options are unsafe, and `pidfile` comes first in the text, yet `script` is reported.
    EXPECT_EQ(read<QFCIPSECVPNConfiguration>("pidfile /x\nscript /y\n")->findUnsafeCommands(),
              QStringLiteral("script"));
    EXPECT_EQ(read<QFCIPSECVPNConfiguration>("password-helper /x\n")->findUnsafeCommands(),
              QStringLiteral("password-helper"));
    // A null string, not merely an empty one, is the sign that nothing was found.
    EXPECT_TRUE(read<QFCIPSECVPNConfiguration>("IPSec gateway a\n")->findUnsafeCommands().isNull());
}

TEST(QFPPPConfiguration, EveryPPPUnsafeOptionIsFoundInEveryPPPDialect) {
    // The list is taken from the PPTP class but tried on all three PPP dialects, so a dialect that
    // misses one of its entries fails here. The harmless first line makes the scan look past the
    // start of the text.
    for (const QString& option : QFPPTPVPNConfiguration::pppUnsafeOptions()) {
        const QString text = QStringLiteral("remoteaddress a\n%1 x\n").arg(option);
        EXPECT_EQ(QFVPNConfiguration::configurationWithData<QFPPTPVPNConfiguration>(text)
                      ->findUnsafeCommands(),
                  option);
        EXPECT_EQ(QFVPNConfiguration::configurationWithData<QFL2TPVPNConfiguration>(text)
                      ->findUnsafeCommands(),
                  option);
        EXPECT_EQ(QFVPNConfiguration::configurationWithData<QFSSTPVPNConfiguration>(text)
                      ->findUnsafeCommands(),
                  option);
    }
    EXPECT_EQ(read<QFPPTPVPNConfiguration>("file /etc/x\nplugin y.so\n")->findUnsafeCommands(),
              QStringLiteral("plugin"));
    EXPECT_TRUE(read<QFPPTPVPNConfiguration>("remoteaddress a\nrequire-mppe\nmtu 1400\n")
                    ->findUnsafeCommands()
                    .isNull());
}

TEST(QFPPPConfiguration, TablesOfTheDialects) {
    QFSSTPVPNConfiguration sstp;
    const QStringList& names = sstp.knownCommands();
    // This has to be fatal, because the slice below counts on it: 26 + 6 = 32, so `mid(26, 6)` is
    // exactly the tail of the table.
    ASSERT_EQ(names.size(), 32);
    EXPECT_EQ(names.mid(26, 6),
              (QStringList{QStringLiteral("novj"), QStringLiteral("refuse-mschap"),
                           QStringLiteral("noauth"), QStringLiteral("require-mschap-v2"),
                           QStringLiteral("mtu"), QStringLiteral("mru")}));
    EXPECT_EQ(QFL2TPVPNConfiguration().knownCommands().size(), 26);
    EXPECT_EQ(QFL2TPVPNConfiguration().knownCommands().first(), QStringLiteral("remoteaddress"));
    EXPECT_EQ(QFPPTPVPNConfiguration().knownCommands().size(), 29);
    EXPECT_EQ(QFCIPSECVPNConfiguration().protocol(), QStringLiteral("cipsec"));
    EXPECT_EQ(sstp.protocol(), QStringLiteral("sstp"));
}

} // namespace

// The answer comes back in the list's spelling, not the file's: `Script` is reported as `script`
// and `LOGFILE` as `logfile`. Callers can therefore compare the result with lower-case names.
TEST(QFPPPConfiguration, UnsafeOptionsAreFoundWhateverTheirCase) {
    EXPECT_EQ(read<QFCIPSECVPNConfiguration>("IPSec gateway a\nScript /x\n")->findUnsafeCommands(),
              QStringLiteral("script"));
    EXPECT_EQ(read<QFCIPSECVPNConfiguration>("PIDFILE /x\n")->findUnsafeCommands(),
              QStringLiteral("pidfile"));
    EXPECT_EQ(read<QFPPTPVPNConfiguration>("remoteaddress a\nPlugin x.so\n")->findUnsafeCommands(),
              QStringLiteral("plugin"));
    EXPECT_EQ(read<QFL2TPVPNConfiguration>("remoteaddress a\nConnect /x\n")->findUnsafeCommands(),
              QStringLiteral("connect"));
    EXPECT_EQ(read<QFSSTPVPNConfiguration>("remoteaddress a\nLOGFILE /x\n")->findUnsafeCommands(),
              QStringLiteral("logfile"));
    // The list's order decides, not the file's.
    EXPECT_EQ(read<QFPPTPVPNConfiguration>("FILE /x\nPlugin y.so\n")->findUnsafeCommands(),
              QStringLiteral("plugin"));
}
