/** @brief L2TP over IPsec profiles for pppd ("l2tp"). */
#pragma once

#include "framework/config/QFVPNConfiguration.h"

/// Thread contract: that of the base class.
class QFL2TPVPNConfiguration : public QFVPNConfiguration {
public:
    QFL2TPVPNConfiguration();

    /// The first PPP unsafe option that the saved file would hold; null when there is none.
    QString findUnsafeCommands() const override;

protected:
    std::unique_ptr<QFVPNConfiguration> newConfigurationOfSameKind() const override {
        return std::make_unique<QFL2TPVPNConfiguration>();
    }
};
