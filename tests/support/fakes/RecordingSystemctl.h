/** @brief A stand-in for systemctl that keeps unit states in files and records its calls. */
#pragma once

#include <QString>
#include <QStringList>

class TemporaryRoot;

/// A shell program in `root` that answers "is-active", "stop" and "start" (each followed by "--"
/// and unit names) as systemctl does, and records each call's arguments as one line.
///
/// - "is-active" prints each unit's state, "inactive" for a unit never set (as for a unit systemd
///   does not know), and exits 0 when one is "active" or "reloading", 3 otherwise.
/// - "stop" and "start" make each unit "inactive" or "active" in turn. Stopping a unit never set
///   prints "Failed to stop U: Unit U not loaded.", starting one "Failed to start U: Unit U not
///   found."; the run goes on with the others and exits 5. A refused unit keeps its state, prints
///   "Failed to stop U: Access denied" (or start) and makes the run exit 4.
/// - A unit set to lose the manager is stopped, and then the manager is gone: the run exits 1
///   with "Failed to wait for response: Connection reset by peer", and every later call prints
///   "Failed to connect to bus: Host is down" and exits 1 until it is back.
/// - `answer` replaces a verb's behaviour with fixed output and exit status.
/// Main test thread only; the program itself may run from any thread.
class RecordingSystemctl {
public:
    explicit RecordingSystemctl(const TemporaryRoot& root);

    QString program() const { return m_program; }

    void setState(const QString& unit, const QString& state);
    /// The unit's state as "is-active" prints it.
    QString state(const QString& unit) const;
    void refuse(const QString& unit);
    void loseManagerWhileStopping(const QString& unit);
    void setManagerReachable(bool reachable);

    /// From now on `verb` prints `output` and exits with `status`, changing nothing.
    void answer(const QString& verb, int status, const QString& output);
    void clearAnswer(const QString& verb);

    /// The argument lists of the calls so far, one line each ("stop -- a.timer b.service").
    QStringList calls() const;
    void forgetCalls();

private:
    QString m_folder;
    QString m_program;
};
