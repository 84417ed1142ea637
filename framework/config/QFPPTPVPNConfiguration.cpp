/*
 * Defines the PPTP dialect and the PPP name tables that other dialects build on. Each table is a
 * function-local static, built at the first call and returned by reference, so it does not depend
 * on the initialisation order of other files. The constructor copies the tables into the object,
 * where the base class uses them.
 */
#include "framework/config/QFPPTPVPNConfiguration.h"

#include "framework/config/QFConfigurationText.h"

QFPPTPVPNConfiguration::QFPPTPVPNConfiguration() {
    m_protocol = QStringLiteral("pptp");
    m_knownCommands = optionNames();
    m_knownMetaCommands = clientMetaCommands();
}

QString QFPPTPVPNConfiguration::findUnsafeCommands() const {
    // Scans a copy reparsed from the generated text, ignoring case. Table order decides which name
    // is reported: with both "plugin" and "connect" present, the answer is "connect".
    return firstPresentCommandAsWritten(pppUnsafeOptions());
}

const QStringList& QFPPTPVPNConfiguration::optionNames() {
    // The order of the pieces is the writing order, so the authentication refusals land between
    // the two groups of MPPE options.
    static const QStringList names =
        QFConfigurationText::names(
            {"remoteaddress", "require-mppe", "require-mppe-128", "require-mppe-40", "nomppe"}) +
        pppAuthenticationOptions() +
        QFConfigurationText::names({"mppe-stateless", "nomppe-stateless"}) + pppLinkOptions();
    return names;
}

const QStringList& QFPPTPVPNConfiguration::pppAuthenticationOptions() {
    static const QStringList names =
        QFConfigurationText::names({"refuse-pap", "refuse-chap", "refuse-mschap-v2", "refuse-eap"});
    return names;
}

const QStringList& QFPPTPVPNConfiguration::pppLinkOptions() {
    static const QStringList names = QFConfigurationText::names(
        {"domain", "noipdefault", "ipcp-accept-remote", "ipcp-accept-local", "noip", "addifroute",
         "+ipv6", "ipv6cp-use-persistent", "noipv6", "usepeerdns", "usepeerwins", "noacsp",
         "no-use-dhcp", "nobsdcomp", "nodeflate", "novj", "mtu", "mru"});
    return names;
}

const QStringList& QFPPTPVPNConfiguration::pppUnsafeOptions() {
    static const QStringList names = QFConfigurationText::names(
        {"connect", "disconnect", "call", "ttyname", "init", "plugin", "pty", "file", "linkname",
         "logfd", "logfile", "privgroup", "record", "welcome"});
    return names;
}

const QStringList& QFPPTPVPNConfiguration::clientMetaCommands() {
    static const QStringList names =
        QFConfigurationText::names({"name", "protocol", "startonopen", "ipv4route", "ipv6route",
                                    "dnsserver", "dnsdomain", "winsserver"});
    return names;
}
