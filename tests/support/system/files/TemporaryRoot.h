/** @brief A test's own root folder for the paths table, removed with the test. */
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/types.h>

/// Points PATHMOOR_ROOT at a fresh temporary folder for the object's lifetime and restores the
/// previous value afterwards. Main test thread only.
class TemporaryRoot {
public:
    TemporaryRoot();
    ~TemporaryRoot();
    TemporaryRoot(const TemporaryRoot&) = delete;
    TemporaryRoot& operator=(const TemporaryRoot&) = delete;

    QString path() const { return m_folder.path(); }
    /// `relative` inside the root.
    QString file(const QString& relative) const;
    /// Pins the build's development anchor for code signatures in this root, so a helper started
    /// here admits the test programs the build signed. False when it could not be copied.
    bool installDevelopmentAnchor() const;
    /// Lays down the helper files a helper started here checks: an empty settings file of mode
    /// `fileMode` in a folder of mode 0755. False when it could not be written.
    bool installHelperFiles(mode_t fileMode = 0744) const;
    /// Writes dpkg's list of the Debian package's files in this root, naming `files` (paths as
    /// the paths table gives them, in the root): they are then the package manager's. False when
    /// it could not be written.
    bool listAsThePackages(const QStringList& files) const;

private:
    QTemporaryDir m_folder;
    QByteArray m_previous;
    bool m_hadPrevious = false;
};
