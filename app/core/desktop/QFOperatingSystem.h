/** @brief The running system as os-release names it, and the table of systems too new to run on. */
#pragma once

#include <QString>

/// Read from os-release on each call (a root of the paths table that holds one of its own is read
/// first, so tests give theirs; else the host's): the distribution's ID, NAME, VERSION,
/// PRETTY_NAME and VERSION_ID as up to three numbers (missing parts 0). No readable file, or a
/// missing VERSION_ID, gives -1.-1.-1.
struct QFOperatingSystem {
    QString identifier;
    QString name;        ///< "Debian GNU/Linux"; empty when the file has none
    QString versionText; ///< "12 (bookworm)", else VERSION_ID's text; empty when it has neither
    QString prettyName;  ///< "Debian GNU/Linux 12 (bookworm)"; empty when the file has none
    int major = -1;
    int minor = -1;
    int patch = -1;

    static QFOperatingSystem running();
    /// Parses the text of an os-release file.
    static QFOperatingSystem fromOSRelease(const QString& text);

    /// The system's name and version as a person reads them: "Debian GNU/Linux 12 (bookworm)".
    /// A system that names itself nowhere is "Linux", as os-release's own default says.
    QString nameAndVersion() const;

    /// The first version of this system that the application has not been made for, from one
    /// table; empty for a system the table does not name (never refused).
    QString firstUnsupportedVersion() const;
    /// True when this system is at or past its first unsupported version.
    bool isTooNew() const;
};
