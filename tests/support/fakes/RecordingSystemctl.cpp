/** @brief A stand-in for systemctl that keeps unit states in files and records its calls. */
#include "tests/support/fakes/RecordingSystemctl.h"

#include "tests/support/system/files/TemporaryRoot.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

namespace {

// %1 is the fake's folder: "calls", "units/UNIT" (the state, with "UNIT.refused" and
// "UNIT.loses-manager" beside it), "answers/VERB.status" and ".output", and "manager-gone".
const char* const kScript = R"sh(#!/bin/sh
dir='%1'
echo "$*" >> "$dir/calls"
if [ -f "$dir/manager-gone" ]; then
    echo 'Failed to connect to bus: Host is down' >&2
    exit 1
fi
verb=$1
shift
[ "$1" = "--" ] && shift
if [ -f "$dir/answers/$verb.status" ]; then
    cat "$dir/answers/$verb.output"
    exit "$(cat "$dir/answers/$verb.status")"
fi
status=0
case "$verb" in
    is-active) status=3 ;;
    stop) next=inactive missing='not loaded' ;;
    start) next=active missing='not found' ;;
    *) echo "Unknown command verb $verb." >&2; exit 1 ;;
esac
for unit in "$@"; do
    file="$dir/units/$unit"
    if [ "$verb" = is-active ]; then
        state=$(cat "$file" 2>/dev/null || echo inactive)
        echo "$state"
        case "$state" in active|reloading) status=0 ;; esac
    elif [ ! -f "$file" ]; then
        echo "Failed to $verb $unit: Unit $unit $missing." >&2
        status=5
    elif [ -f "$file.refused" ]; then
        echo "Failed to $verb $unit: Access denied" >&2
        status=4
    else
        echo "$next" > "$file"
        if [ "$verb" = stop ] && [ -f "$file.loses-manager" ]; then
            touch "$dir/manager-gone"
            echo 'Failed to wait for response: Connection reset by peer' >&2
            exit 1
        fi
    fi
done
exit $status
)sh";

// Replaces the file's content. ASSERT_TRUE returns from this function only, so a failed open marks
// the test as failed while the caller carries on.
void writeFile(const QString& path, const QString& text) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(text.toUtf8());
}

} // namespace

RecordingSystemctl::RecordingSystemctl(const TemporaryRoot& root)
    : m_folder(root.file(QStringLiteral("systemctl"))),
      m_program(root.file(QStringLiteral("bin/systemctl"))) {
    // QFile does not create missing parent folders, so these must exist before the first
    // writeFile().
    for (const QString& folder :
         {m_folder + QStringLiteral("/units"), m_folder + QStringLiteral("/answers"),
          root.file(QStringLiteral("bin"))}) {
        EXPECT_TRUE(QDir().mkpath(folder));
    }
    // arg() fills the script's single place marker, in the line that sets dir. The path lands
    // between single quotes there, so it must not contain one itself.
    writeFile(m_program, QString::fromUtf8(kScript).arg(m_folder));
    QFile(m_program).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                    QFileDevice::ExeOwner);
}

// The file's existence is what makes a unit known: without it, "stop" and "start" report status 5.
void RecordingSystemctl::setState(const QString& unit, const QString& state) {
    writeFile(m_folder + QStringLiteral("/units/") + unit, state + QLatin1Char('\n'));
}

// Reads the file instead of running the program, so it adds no line to calls() and still works
// while the manager is marked as gone.
QString RecordingSystemctl::state(const QString& unit) const {
    QFile file(m_folder + QStringLiteral("/units/") + unit);
    if (!file.open(QIODevice::ReadOnly)) {
        return QStringLiteral("inactive");
    }
    return QString::fromUtf8(file.readAll()).trimmed();
}

// Only the marker's existence counts, so it stays empty. The script looks for the unit's own file
// first: a refused unit that was never set gives status 5, not 4.
void RecordingSystemctl::refuse(const QString& unit) {
    writeFile(m_folder + QStringLiteral("/units/") + unit + QStringLiteral(".refused"), {});
}

// Takes effect after the unit's new state is written. For "stop -- a b" with a known and marked, a
// becomes inactive, the script exits 1 and b keeps its state.
void RecordingSystemctl::loseManagerWhileStopping(const QString& unit) {
    writeFile(m_folder + QStringLiteral("/units/") + unit + QStringLiteral(".loses-manager"), {});
}

// The script creates the same marker when a unit loses the manager, so passing true ends that
// outage too. Calls made meanwhile are still logged, because the script logs before it checks the
// marker.
void RecordingSystemctl::setManagerReachable(bool reachable) {
    const QString marker = m_folder + QStringLiteral("/manager-gone");
    if (reachable) {
        QFile::remove(marker);
    } else {
        writeFile(marker, {});
    }
}

void RecordingSystemctl::answer(const QString& verb, int status, const QString& output) {
    // Written before the status file, whose presence switches the fixed answer on, so that the
    // script finds the output when it looks for it.
    writeFile(m_folder + QStringLiteral("/answers/") + verb + QStringLiteral(".output"), output);
    writeFile(m_folder + QStringLiteral("/answers/") + verb + QStringLiteral(".status"),
              QString::number(status));
}

// Removing the status file is enough: the script does not read the leftover output without it.
void RecordingSystemctl::clearAnswer(const QString& verb) {
    QFile::remove(m_folder + QStringLiteral("/answers/") + verb + QStringLiteral(".status"));
}

QStringList RecordingSystemctl::calls() const {
    QFile file(m_folder + QStringLiteral("/calls"));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void RecordingSystemctl::forgetCalls() {
    QFile::remove(m_folder + QStringLiteral("/calls"));
}
