/** @brief Real-looking profiles of every dialect survive writing, saving and reading back. */
#include "framework/config/QFCIPSECVPNConfiguration.h"
#include "framework/config/QFL2TPVPNConfiguration.h"
#include "framework/config/QFOpenVPNConfiguration.h"
#include "framework/config/QFOstrelleConfiguration.h"
#include "framework/config/QFPPTPVPNConfiguration.h"
#include "framework/config/QFSSTPVPNConfiguration.h"

#include "tests/support/system/files/TemporaryRoot.h"

#include <QDir>

#include <gtest/gtest.h>

#include <functional>

namespace {

using Factory = std::function<std::unique_ptr<QFVPNConfiguration>()>;

// What a configuration holds, in a form that can be compared. Blocks stay optional, so having none
// and having an empty map count as different.
struct Held {
    QFVPNConfiguration::CommandMap commands;
    QFVPNConfiguration::CommandMap metaCommands;
    std::optional<QMap<QString, QString>> blocks;
    bool operator==(const Held&) const = default;
};

// Reads through the public getters, so two configurations compare equal when callers would see the
// same commands, meta commands and blocks, whatever their raw text was.
Held held(const QFVPNConfiguration& configuration) {
    Held result;
    // Serves both plain and meta commands: it starts from the unknown ones and adds each known one
    // that is present. Leaving out either group would let a command get lost without the
    // comparison noticing.
    auto collect = [](const QStringList& known, const auto& get, const auto& unknown) {
        QFVPNConfiguration::CommandMap map = unknown.value_or(QFVPNConfiguration::CommandMap{});
        for (const QString& name : known) {
            // A known command that is absent gets no entry, so it stays distinct from one that is
            // present without parameters.
            if (const auto occurrences = get(name)) {
                map.insert(name, *occurrences);
            }
        }
        return map;
    };
    result.commands = collect(
        configuration.knownCommands(),
        [&](const QString& name) { return configuration.getCommands(name); },
        configuration.getUnknownCommands());
    result.metaCommands = collect(
        configuration.knownMetaCommands(),
        [&](const QString& name) { return configuration.getMetaCommands(name); },
        configuration.getUnknownMetaCommands());
    result.blocks = configuration.getMultilineCommands();
    return result;
}

struct Profile {
    const char* name;
    // A factory and not an object, because each reading in the test needs a fresh configuration
    // with nothing left from the one before.
    Factory make;
    const char* text;
    const char* mustHold; // a command that the profile is about
};

// Hides the concrete dialect behind the base class, so one test body serves them all.
template <typename T> Factory factory() {
    return [] { return std::make_unique<T>(); };
}

// The texts are chosen for what is hard to write back: repeated remote lines whose order counts,
// blocks with comment-like lines inside, a space and a # within quotes, and escaped quotes and
// backslashes.
const Profile kProfiles[] = {
    {"vendor", factory<QFOstrelleConfiguration>(),
     "#tolvane name Head Office\n#tolvane protocol ostrellessl\nremote vpn.example.com\n"
     "webport 10443\nport 10444\ntls-cipher HIGH:!aNULL\nhttp-proxy proxy.lan 3128 auto\n"
     "socket-flags TCP_NODELAY:SO_KEEPALIVE\n",
     "http-proxy"},
    {"openvpn", factory<QFOpenVPNConfiguration>(),
     "# exported by a server\nclient\ndev tun\nproto udp\nremote vpn1.example.net 1194\n"
     "remote vpn2.example.net 443 tcp-client\nresolv-retry infinite\nnobind\npersist-key\n"
     "persist-tun\nremote-cert-tls server\nauth SHA256\ncipher AES-256-GCM\nverb 3\n"
     "route 192.0.2.0 255.255.255.0\ndhcp-option DNS 192.0.2.53\n"
     "setenv opt block-outside-dns\n#tolvane name \"Client VPN\"\n#tolvane dns full\n"
     "<ca>\n-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUXk\n-----END CERTIFICATE-----\n</ca>\n"
     "key-direction 1\n<tls-auth>\n#\n# 2048 bit OpenVPN static key\n#\n"
     "-----BEGIN OpenVPN Static key V1-----\n0123abcd\n-----END OpenVPN Static key V1-----\n"
     "</tls-auth>\n",
     "remote"},
    {"cisco ipsec", factory<QFCIPSECVPNConfiguration>(),
     "IPSec gateway vpn.example.org\nIPSec ID sales\nIPSec secret \"shared secret\"\n"
     "IKE Authmode psk\nXauth username alice\nNAT Traversal Mode natt\n#tolvane name Sales\n"
     "#tolvane dnsserver 192.0.2.1\n",
     "IPSec gateway"},
    {"l2tp", factory<QFL2TPVPNConfiguration>(),
     "remoteaddress l2tp.example.org\nl2tpipsecsharedsecret 'p@ss w#rd'\nrefuse-pap\n"
     "refuse-eap\nnoipdefault\nusepeerdns\nmtu 1280\nmru 1280\n#tolvane ipv4route 10.1.0.0/16\n",
     "l2tpipsecsharedsecret"},
    {"pptp", factory<QFPPTPVPNConfiguration>(),
     "remoteaddress pptp.example.org\nrequire-mppe-128\nrefuse-pap\nrefuse-chap\nnobsdcomp\n"
     "nodeflate\nnovj\nname \"DOMAIN\\\\user\"\n#tolvane winsserver 192.0.2.2\n",
     "require-mppe-128"},
    {"sstp", factory<QFSSTPVPNConfiguration>(),
     "remoteaddress sstp.example.org\nrefuse-mschap\nrequire-mschap-v2\nnoauth\n"
     "usepeerdns\nmtu 1400\n#tolvane name \"SSTP \\\"Office\\\"\"\n",
     "require-mschap-v2"},
};

class QFConfigurationRoundTrip : public ::testing::TestWithParam<Profile> {};

TEST_P(QFConfigurationRoundTrip, WritingAndReadingKeepsEverything) {
    const Profile& profile = GetParam();
    std::unique_ptr<QFVPNConfiguration> first = profile.make();
    first->parseRawData(QString::fromUtf8(profile.text));
    // Guards against an empty success: if parsing kept nothing, both sides of the comparisons
    // below would be equally empty.
    ASSERT_TRUE(first->commandExists(QString::fromLatin1(profile.mustHold)));

    QFResult<QString> text = first->generateRawConfigurationData();
    ASSERT_TRUE(text.ok()) << qPrintable(text.error().message);
    std::unique_ptr<QFVPNConfiguration> second = profile.make();
    second->parseRawData(text.value());
    // Compares content first, then text: writing the reread configuration must give the same text,
    // so repeated saving does not change a profile.
    EXPECT_EQ(held(*second), held(*first));
    EXPECT_EQ(second->generateRawConfigurationData().value(), text.value());
    // None of these ordinary profiles may be reported as unsafe. A null string means nothing was
    // found.
    EXPECT_TRUE(second->findUnsafeCommands().isNull()) << qPrintable(second->findUnsafeCommands());

    // Saved into the connection's folder, it reads back the same and names its protocol.
    TemporaryRoot root;
    // The folder name matters: it is read back below as the connection ID.
    const QString folder = root.file(QStringLiteral("0F1E2D3C"));
    ASSERT_TRUE(QDir().mkpath(folder));
    first->setFilePath(folder + QStringLiteral("/config.conf"));
    ASSERT_TRUE(first->save().ok());
    std::unique_ptr<QFVPNConfiguration> saved = profile.make();
    saved->initWithFile(first->getFilePath());
    // The first configuration is read again after saving, so anything saving adds to it is part of
    // the comparison.
    EXPECT_EQ(held(*saved), held(*first));
    // Most of these texts have no protocol line, so this shows that a saved file carries its
    // protocol whether or not the profile named one.
    EXPECT_EQ(saved->getFirstParameterForMetaCommand(QStringLiteral("protocol")),
              first->protocol());
    EXPECT_EQ(saved->getConnectionID(), QStringLiteral("0F1E2D3C"));
}

INSTANTIATE_TEST_SUITE_P(Dialects, QFConfigurationRoundTrip, ::testing::ValuesIn(kProfiles),
                         [](const ::testing::TestParamInfo<Profile>& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so "cisco ipsec" becomes "ciscoipsec".
                             QString name = QString::fromLatin1(info.param.name);
                             name.remove(QLatin1Char(' '));
                             return name.toStdString();
                         });

} // namespace
