/** @brief SSTP profiles for sstpc ("sstp"). */
#pragma once

#include "framework/config/QFVPNConfiguration.h"

/// Thread contract: that of the base class.
class QFSSTPVPNConfiguration : public QFVPNConfiguration {
public:
    QFSSTPVPNConfiguration();

    /// The first PPP unsafe option that the saved file would hold; null when there is none.
    QString findUnsafeCommands() const override;

protected:
    std::unique_ptr<QFVPNConfiguration> newConfigurationOfSameKind() const override {
        return std::make_unique<QFSSTPVPNConfiguration>();
    }
};
