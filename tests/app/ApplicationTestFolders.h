/** @brief The application's data and settings inside a test's own root, read with the build's
 *  application folder. */
#pragma once

#include "app/core/support/QFApplicationBundle.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "framework/config/preferences/QFPreferences.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <QString>
#include <QtGlobal>

/// Points XDG_DATA_HOME and XDG_CONFIG_HOME at "data" and "config" in `root`, starts the shared
/// preferences over, and takes the bundle information and strings of the build's application
/// folder; undoes all of it when it goes. `root` must outlive it. Main test thread only.
class ApplicationTestFolders {
public:
    explicit ApplicationTestFolders(const TemporaryRoot& root) {
        qputenv("XDG_DATA_HOME", root.file(QStringLiteral("data")).toUtf8());
        qputenv("XDG_CONFIG_HOME", root.file(QStringLiteral("config")).toUtf8());
        QFPreferences::resetSharedPreferences();
        QFApplicationBundle::setPath(QString::fromLatin1(PATHMOOR_APP_BUNDLE));
        QFLocalizedStrings::reload();
    }
    ~ApplicationTestFolders() {
        QFApplicationBundle::setPath({});
        QFLocalizedStrings::reload();
        QFPreferences::resetSharedPreferences();
        qunsetenv("XDG_DATA_HOME");
        qunsetenv("XDG_CONFIG_HOME");
    }
    ApplicationTestFolders(const ApplicationTestFolders&) = delete;
    ApplicationTestFolders& operator=(const ApplicationTestFolders&) = delete;
};
