/** @brief A configuration's file text, for the configuration tests to compare. */
#pragma once

#include "framework/config/QFVPNConfiguration.h"

#include <gtest/gtest.h>

/// The text `configuration` writes, empty (and a test failure) when it cannot be written.
inline QString written(const QFVPNConfiguration& configuration) {
    QFResult<QString> text = configuration.generateRawConfigurationData();
    EXPECT_TRUE(text.ok()) << (text.ok() ? "" : qPrintable(text.error().message));
    return text.ok() ? text.value() : QString();
}
