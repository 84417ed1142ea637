/** @brief Start at login: the application's desktop entry in the user's XDG autostart folder. */
#pragma once

#include "framework/core/QFError.h"

#include <QString>

#include <optional>

/// The desktop starts at login every application that has a desktop entry in the user's
/// autostart folder ($XDG_CONFIG_HOME/autostart, from the paths table). An entry counts for a
/// program when its Exec line launches that program: the first word of the line, unquoted, names
/// an existing file that resolves to the same file as the program. Entries that are hidden or
/// disabled (Hidden=true, X-GNOME-Autostart-enabled=false), or whose program cannot be found,
/// are skipped; the search stops at the first entry that counts.
///
/// Class-level operations only. Thread contract: any thread; the operations only read and write
/// files.
class QFLoginItemController {
public:
    QFLoginItemController() = delete;

    /// The entry this application writes: "<autostart folder>/<application id>.desktop".
    static QString autostartEntryPath();

    /// Whether an entry of the autostart folder launches `programPath`.
    static bool willStartAtLogin(const QString& programPath);
    /// Enabled without an entry: writes the application's entry. Disabled with an entry: removes
    /// the entry that was found. Otherwise nothing changes, so ticking twice leaves one entry.
    static QFStatus setStartAtLogin(const QString& programPath, bool enabled);

    /// The Exec value (as written in the file) that launches `programPath` with no arguments.
    static QString execValueForProgram(const QString& programPath);
    /// The program an Exec value (as written in the file) launches; none when the value is
    /// empty or its quoting is broken.
    static std::optional<QString> programOfExecValue(const QString& execValue);

private:
    /// The path of the first entry that launches `programPath`; empty when there is none.
    static QString findEntry(const QString& programPath);
};
