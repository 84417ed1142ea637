/** @brief A test's own root folder for the paths table, removed with the test. */
#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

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

private:
    QTemporaryDir m_folder;
    QByteArray m_previous;
    bool m_hadPrevious = false;
};
