/*
 * Sets up the option tables for vpnc profiles and adapts tokenising to option names of two words.
 */
#include "framework/config/QFCIPSECVPNConfiguration.h"

#include "framework/config/QFPPTPVPNConfiguration.h"

QFCIPSECVPNConfiguration::QFCIPSECVPNConfiguration() {
    m_protocol = QStringLiteral("cipsec");
    m_knownCommands = {QStringLiteral("IPSec gateway"), QStringLiteral("IPSec secret"),
                       QStringLiteral("IPSec ID"), QStringLiteral("IKE Authmode"),
                       QStringLiteral("Xauth")};
    m_knownMetaCommands = QFPPTPVPNConfiguration::clientMetaCommands();
}

QStringList QFCIPSECVPNConfiguration::parseLine(const QString& line) const {
    QStringList tokens = QFVPNConfiguration::parseLine(line);
    if (tokens.size() >= 2) {
        // Joining with one space makes the lookup independent of the spacing in the file: "IPSec
        // gateway host" gives "IPSec gateway" and "host". Lines with an ordinary first word keep
        // their tokens.
        const QString joined = QStringLiteral("%1 %2").arg(tokens.at(0), tokens.at(1));
        if (m_knownCommands.contains(joined)) {
            tokens.replace(0, joined);
            tokens.removeAt(1);
        }
    }
    return tokens;
}

QString QFCIPSECVPNConfiguration::findUnsafeCommands() const {
    return firstPresentCommandAsWritten(
        {QStringLiteral("script"), QStringLiteral("pidfile"), QStringLiteral("password-helper")});
}
