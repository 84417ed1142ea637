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
    /// The file name to propose for what is named `name` (a connection's, say), ending in
    /// `ending`: a slash would make a folder of part of it and a name may have no more than 255
    /// bytes, so slashes become dashes and a long name is cut, between characters, to leave room
    /// for the ending.
    static QString fileName(const QString& name, const QString& ending);

    /// The folder the next dialog starts in.
    QString startingFolder() const;
    /// The user saved `path`: the next dialog starts in its folder.
    void saved(const QString& path);

private:
    QString m_lastFolder;
};
