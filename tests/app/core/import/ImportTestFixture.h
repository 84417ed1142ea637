/** @brief A data folder, settings and connection manager of the test's own for the import tests,
 *  with the alerts recorded instead of shown. */
#pragma once

#include "app/core/connections/VPNConnectionManager.h"
#include "app/core/support/QFAlerts.h"
#include "app/core/support/QFApplicationBundle.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "framework/config/preferences/QFPreferences.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

class ImportTestFixture : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("XDG_DATA_HOME", m_root.file(QStringLiteral("data")).toUtf8());
        qputenv("XDG_CONFIG_HOME", m_root.file(QStringLiteral("config")).toUtf8());
        // The user's runtime folder holds the temporary folders; the system's is out of reach,
        // as for a set-group-ID program on a machine whose /tmp the user cannot write.
        qputenv("XDG_RUNTIME_DIR", m_root.file(QStringLiteral("tmp")).toUtf8());
        qputenv("TMPDIR", m_root.file(QStringLiteral("no-such-folder")).toUtf8());
        QDir().mkpath(m_root.file(QStringLiteral("tmp")));
        QFApplicationBundle::setPath(QString::fromLatin1(PATHMOOR_APP_BUNDLE));
        QFLocalizedStrings::reload();
        QFPreferences::resetSharedPreferences();
        QFPreferences::userPreferences()->setObject(QVariantList(),
                                                    QStringLiteral("ConnectionOrder"));
        QDir().mkpath(m_profiles);
        QFAlerts::clearRecorded();
        m_manager = VPNConnectionManager::manager();
    }
    void TearDown() override {
        expectConnectionThreadsEnded();
        m_manager.reset();
        QFAlerts::clearRecorded();
        QFPreferences::resetSharedPreferences();
        QFApplicationBundle::setPath({});
        QFLocalizedStrings::reload();
        qunsetenv("XDG_DATA_HOME");
        qunsetenv("XDG_CONFIG_HOME");
        qunsetenv("XDG_RUNTIME_DIR");
        qunsetenv("XDG_CACHE_HOME");
        qunsetenv("TMPDIR");
    }

    /// Writes `text` to `relative` inside the test's own "files" folder; its path.
    QString writeFile(const QString& relative, const QByteArray& text) {
        const QString path = m_root.file(QStringLiteral("files/") + relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
        file.write(text);
        return path;
    }
    static QString readFile(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    QString storedProfile(const QString& id) const {
        return readFile(m_profiles + QLatin1Char('/') + id + QStringLiteral("/config.conf"));
    }
    QStringList alertTitles() const {
        QStringList titles;
        for (const QFAlertRequest& request : QFAlerts::shown()) {
            titles.append(request.title);
        }
        return titles;
    }
    /// Makes every folder where a temporary folder could go unusable (a plain file stands where
    /// each should be); the system's reason is then "Not a directory".
    void blockTemporaryFolders() {
        const QString blocker = writeFile(QStringLiteral("blocker"), "a file, not a folder");
        qputenv("XDG_RUNTIME_DIR", blocker.toUtf8());
        qputenv("XDG_CACHE_HOME", (blocker + QStringLiteral("/cache")).toUtf8());
    }
    /// Import folders left in the test's temporary folder (packed bundles must leave none).
    QStringList temporaryEntries() const {
        return QDir(m_root.file(QStringLiteral("tmp")))
            .entryList({QStringLiteral("TolvaneConnImport.*")},
                       QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    TemporaryRoot m_root;
    QString m_data = m_root.file(QStringLiteral("data/TolvaneVPP"));
    QString m_profiles = m_data + QStringLiteral("/OstrelleSSL");
    std::shared_ptr<VPNConnectionManager> m_manager;
};
