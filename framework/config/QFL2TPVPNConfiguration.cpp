/*
 * Fills the command tables for L2TP over IPsec from the PPP option lists of the PPTP class, and
 * scans saved profiles for its unsafe options.
 */
#include "framework/config/QFL2TPVPNConfiguration.h"

#include "framework/config/QFConfigurationText.h"
#include "framework/config/QFPPTPVPNConfiguration.h"

QFL2TPVPNConfiguration::QFL2TPVPNConfiguration() {
    m_protocol = QStringLiteral("l2tp");
    // Appending keeps the base entries in front, which removeFirst below needs in order to drop
    // the right one.
    m_knownCommands +=
        QFConfigurationText::names({"remoteaddress", "l2tpipsecsharedsecret",
                                    "l2tpipseclocalidentifier", "l2tpipseclocalidentifiertype"}) +
        QFPPTPVPNConfiguration::pppAuthenticationOptions() +
        QFPPTPVPNConfiguration::pppLinkOptions();
    m_knownCommands.removeFirst(); // the base table's "remote"
    m_knownMetaCommands = QFPPTPVPNConfiguration::clientMetaCommands();
}

QString QFL2TPVPNConfiguration::findUnsafeCommands() const {
    return firstPresentCommandAsWritten(QFPPTPVPNConfiguration::pppUnsafeOptions());
}
