#include "framework/config/QFL2TPVPNConfiguration.h"

#include "framework/config/QFPPTPVPNConfiguration.h"

QFL2TPVPNConfiguration::QFL2TPVPNConfiguration() {
    m_protocol = QStringLiteral("l2tp");
    for (const char* name : {"remoteaddress",
                             "l2tpipsecsharedsecret",
                             "l2tpipseclocalidentifier",
                             "l2tpipseclocalidentifiertype",
                             "refuse-pap",
                             "refuse-chap",
                             "refuse-mschap-v2",
                             "refuse-eap",
                             "domain",
                             "noipdefault",
                             "ipcp-accept-remote",
                             "ipcp-accept-local",
                             "noip",
                             "addifroute",
                             "+ipv6",
                             "ipv6cp-use-persistent",
                             "noipv6",
                             "usepeerdns",
                             "usepeerwins",
                             "noacsp",
                             "no-use-dhcp",
                             "nobsdcomp",
                             "nodeflate",
                             "novj",
                             "mtu",
                             "mru"}) {
        m_knownCommands.append(QString::fromLatin1(name));
    }
    m_knownCommands.removeFirst(); // the base table's "remote"
    m_knownMetaCommands = QFPPTPVPNConfiguration::clientMetaCommands();
}

QString QFL2TPVPNConfiguration::findUnsafeCommands() const {
    return firstPresentCommandAsWritten(QFPPTPVPNConfiguration::pppUnsafeOptions());
}
