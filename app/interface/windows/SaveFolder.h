/** @brief Where a save dialog starts: a folder the user can save in. */
#pragma once

#include <QString>

/// A save dialog given a folder that does not exist opens in the program's working folder ("/"
/// for a program the desktop starts), where the user cannot save. It starts in the folder the
/// user last saved into through it while that still exists, else on the Desktop when the user has
/// one, else in the home folder, which always exists.
///
/// Thread contract: main thread only.
class SaveFolder {
public:
    /// The folder the next dialog starts in.
    QString startingFolder() const;
    /// The user saved `path`: the next dialog starts in its folder.
    void saved(const QString& path);

private:
    QString m_lastFolder;
};
