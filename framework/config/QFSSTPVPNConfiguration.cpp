/*
 * Defines the SSTP dialect by extending a copy of PPTP's option table and scanning for the same
 * unsafe PPP options.
 */
#include "framework/config/QFSSTPVPNConfiguration.h"

#include "framework/config/QFPPTPVPNConfiguration.h"

QFSSTPVPNConfiguration::QFSSTPVPNConfiguration() {
    m_protocol = QStringLiteral("sstp");
    // PPTP's options, with sstpc's authentication choices before mtu and mru.
    m_knownCommands = QFPPTPVPNConfiguration::optionNames();
    // Relies on "mtu" being in PPTP's table. Each insert at this fixed index pushes the earlier
    // ones back, so the final order is refuse-mschap, noauth, require-mschap-v2, mtu, mru.
    const qsizetype mtu = m_knownCommands.indexOf(QStringLiteral("mtu"));
    m_knownCommands.insert(mtu, QStringLiteral("require-mschap-v2"));
    m_knownCommands.insert(mtu, QStringLiteral("noauth"));
    m_knownCommands.insert(mtu, QStringLiteral("refuse-mschap"));
    m_knownMetaCommands = QFPPTPVPNConfiguration::clientMetaCommands();
}

QString QFSSTPVPNConfiguration::findUnsafeCommands() const {
    return firstPresentCommandAsWritten(QFPPTPVPNConfiguration::pppUnsafeOptions());
}
