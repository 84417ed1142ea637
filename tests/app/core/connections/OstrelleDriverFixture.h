/** @brief What the vendor driver's suites set up alike: a root of their own, the bundle's strings,
 *  a scripted helper listening, and connections of a profile stored in the root. */
#pragma once

#include "app/core/connections/OstrelleVPNGUIConnection.h"
#include "app/core/support/QFApplicationBundle.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "framework/config/QFOstrelleConfiguration.h"
#include "framework/config/preferences/QFPreferences.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/core/connections/ScriptedHelper.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <QDir>

#include <gtest/gtest.h>

#include <memory>

class OstrelleDriverFixture : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("XDG_CONFIG_HOME", m_root.file(QStringLiteral("config")).toUtf8());
        QFPreferences::resetSharedPreferences();
        QFApplicationBundle::setPath(QString::fromLatin1(PATHMOOR_APP_BUNDLE));
        QFLocalizedStrings::reload();
        QDir().mkpath(m_folder);
        m_helper = std::make_shared<ScriptedHelper>(m_root.file(QStringLiteral("helper.sock")));
        ASSERT_TRUE(m_helper->listen());
    }
    void TearDown() override {
        m_helper->stop();
        expectConnectionThreadsEnded();
        QFApplicationBundle::setPath({});
        QFPreferences::resetSharedPreferences();
        qunsetenv("XDG_CONFIG_HOME");
        qunsetenv("http_proxy");
    }
    /// A connection of `profile`, stored in the root, that reaches the scripted helper and reports
    /// to a delegate of its own, which `m_delegate` then holds.
    std::shared_ptr<OstrelleVPNGUIConnection> makeConnection(const QString& profile) {
        m_delegate = std::make_shared<RecordingDriverDelegate>();
        auto connection = OstrelleVPNGUIConnection::connectionWithConfiguration(
            QFVPNConfiguration::configurationWithData<QFOstrelleConfiguration>(
                profile, m_folder + QStringLiteral("/config.conf")));
        connection->setDelegate(m_delegate);
        connection->setHelperSocketPath(m_root.file(QStringLiteral("helper.sock")));
        return connection;
    }

    TemporaryRoot m_root;
    QString m_folder = m_root.file(QStringLiteral("data/OstrelleSSL/3"));
    std::shared_ptr<RecordingDriverDelegate> m_delegate =
        std::make_shared<RecordingDriverDelegate>();
    std::shared_ptr<ScriptedHelper> m_helper;
};
