/** @brief PPTP profiles for pppd ("pptp"); also holds the PPP tables the other PPP dialects share.
 */
#pragma once

#include "framework/config/QFVPNConfiguration.h"

/// Thread contract: that of the base class.
class QFPPTPVPNConfiguration : public QFVPNConfiguration {
public:
    QFPPTPVPNConfiguration();

    /// The first PPP option that runs a program, reads another file or writes one, in
    /// `pppUnsafeOptions` order, that the saved file would hold; null when there is none.
    QString findUnsafeCommands() const override;

    /// PPTP's option names in writing order.
    static const QStringList& optionNames();
    /// The PPP dialects' authentication refusals, in writing order.
    static const QStringList& pppAuthenticationOptions();
    /// The PPP dialects' link options, written after their own, in writing order.
    static const QStringList& pppLinkOptions();
    /// PPP options that a client's profile must not carry, in scan order.
    static const QStringList& pppUnsafeOptions();
    /// The meta commands of the IPsec and PPP dialects.
    static const QStringList& clientMetaCommands();

protected:
    std::unique_ptr<QFVPNConfiguration> newConfigurationOfSameKind() const override {
        return std::make_unique<QFPPTPVPNConfiguration>();
    }
};
