/** @brief The fixture of the X session tests that run probes and programs of their own. */
#pragma once

#include "tests/app/interface/XSession.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <gtest/gtest.h>

namespace xsession {

/// A session (Xvfb and openbox, started by the test) whose programs keep their folders under a
/// root of the test's own. Skips where the X tools are not installed.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto missing = missingTool(
                {QStringLiteral("Xvfb"), QStringLiteral("openbox"), QStringLiteral("xdotool")})) {
            GTEST_SKIP() << missing->toStdString()
                         << " is not installed (scripts/packages/desktop.txt)";
        }
        m_environment = environmentUnder(m_root.path());
    }

    TemporaryRoot m_root;
    QProcessEnvironment m_environment;
    XSession m_session{m_environment};
};

} // namespace xsession
