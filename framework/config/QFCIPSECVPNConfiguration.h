/** @brief Cisco IPsec profiles for vpnc ("cipsec"): two-word option names and the unsafe-option
 * scan. */
#pragma once

#include "framework/config/QFVPNConfiguration.h"

/// Option names such as "IPSec gateway" hold a space; the tokeniser joins the first two tokens of
/// a line when they form one. Thread contract: that of the base class.
class QFCIPSECVPNConfiguration : public QFVPNConfiguration {
public:
    QFCIPSECVPNConfiguration();

    /// The base tokens, with the first two joined when they form a known two-word option name.
    QStringList parseLine(const QString& line) const override;
    /// The first of "script", "pidfile", "password-helper" that the saved file would hold.
    QString findUnsafeCommands() const override;

protected:
    std::unique_ptr<QFVPNConfiguration> newConfigurationOfSameKind() const override {
        return std::make_unique<QFCIPSECVPNConfiguration>();
    }
};
