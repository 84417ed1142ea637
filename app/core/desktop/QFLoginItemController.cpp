/** @brief Start at login through the XDG autostart folder. */
#include "app/core/desktop/QFLoginItemController.h"

#include "framework/core/QFPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>

namespace {

/// Characters that make an Exec argument need quotes (desktop entry specification).
const QString kReservedCharacters = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
/// Characters escaped with a backslash inside a quoted Exec argument.
const QString kEscapedInQuotes = QStringLiteral("\"`$\\");

/// Undoes the escapes of a desktop-entry string value: \s \n \t \r \\.
QString unescapeStringValue(const QString& value) {
    QString text;
    for (qsizetype i = 0; i < value.size(); ++i) {
        // A backslash at the very end of the value has nothing to escape and is kept as it stands.
        if (value.at(i) != QLatin1Char('\\') || i + 1 == value.size()) {
            text.append(value.at(i));
            continue;
        }
        const QChar next = value.at(++i);
        switch (next.unicode()) {
        case 's':
            text.append(QLatin1Char(' '));
            break;
        case 'n':
            text.append(QLatin1Char('\n'));
            break;
        case 't':
            text.append(QLatin1Char('\t'));
            break;
        case 'r':
            text.append(QLatin1Char('\r'));
            break;
        default:
            // "\\" and anything unknown: the character itself, keeping the backslash of an
            // unknown escape so the Exec quoting below still sees it.
            if (next != QLatin1Char('\\')) {
                text.append(QLatin1Char('\\'));
            }
            text.append(next);
        }
    }
    return text;
}

/// The values of the [Desktop Entry] group of the file at `path`.
QMap<QString, QString> desktopEntryValues(const QString& path) {
    QMap<QString, QString> values;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return values;
    }
    bool inEntryGroup = false;
    QTextStream lines(&file);
    QString line;
    while (lines.readLineInto(&line)) {
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(QLatin1Char('['))) {
            // Each group header sets the flag anew, so an Exec line in another group of the file,
            // such as a desktop action, cannot replace the one of the entry itself.
            inEntryGroup = trimmed == QStringLiteral("[Desktop Entry]");
            continue;
        }
        const qsizetype equals = trimmed.indexOf(QLatin1Char('='));
        // A position of 0 means an empty key, and -1 a line without an equals sign; both are
        // passed over.
        if (!inEntryGroup || trimmed.startsWith(QLatin1Char('#')) || equals <= 0) {
            continue;
        }
        // Split at the first equals sign only: "Exec=/opt/tool --mode=a" gives the key "Exec" and
        // the value "/opt/tool --mode=a". If a key is repeated, its last value stays.
        values.insert(trimmed.left(equals).trimmed(), trimmed.mid(equals + 1).trimmed());
    }
    return values;
}

// The canonical path has its symbolic links resolved, so two paths to the same file compare equal.
// A relative path, a missing file or a folder gives an empty string, which means that an Exec line
// with a bare command name matches no program.
QString resolvedFile(const QString& path) {
    const QFileInfo info(path);
    return info.isAbsolute() && info.isFile() ? info.canonicalFilePath() : QString();
}

} // namespace

QString QFLoginItemController::autostartEntryPath() {
    return QFPaths::path(QFPaths::Key::UserAutostartFolder) + QLatin1Char('/') +
           QString::fromLatin1(QFPaths::kApplicationIdentifier) + QStringLiteral(".desktop");
}

bool QFLoginItemController::willStartAtLogin(const QString& programPath) {
    return !findEntry(programPath).isEmpty();
}

QFStatus QFLoginItemController::setStartAtLogin(const QString& programPath, bool enabled) {
    const QString found = findEntry(programPath);
    if (!enabled) {
        // The entry is found by the program it launches and not by its file name, so the file
        // removed here may be one that this class did not write.
        if (!found.isEmpty() && !QFile::remove(found)) {
            return QFError{QStringLiteral("posix"), EIO, QStringLiteral("remove ") + found};
        }
        return {};
    }
    if (!found.isEmpty()) {
        return {};
    }
    const QString path = autostartEntryPath();
    if (!QDir().mkpath(QFileInfo(path).path())) {
        return QFError{QStringLiteral("posix"), EIO,
                       QStringLiteral("create folder ") + QFileInfo(path).path()};
    }
    // QSaveFile writes to a temporary file that takes the place of `path` only on commit, so a
    // failed write leaves an earlier file there intact. Such a file can exist although the search
    // found nothing, for example when it is marked as hidden; the commit then replaces it.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        return QFError{QStringLiteral("posix"), EIO,
                       QStringLiteral("write ") + path + QStringLiteral(": ") + file.errorString()};
    }
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=Ravelock Pathmoor\n"
                                         "Exec=%1\n"
                                         "Terminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(execValueForProgram(programPath));
    // The result needs no test here: QSaveFile remembers a write error, and commit then fails.
    file.write(entry.toUtf8());
    if (!file.commit()) {
        return QFError{QStringLiteral("posix"), EIO,
                       QStringLiteral("write ") + path + QStringLiteral(": ") + file.errorString()};
    }
    return {};
}

QString QFLoginItemController::execValueForProgram(const QString& programPath) {
    QString argument = programPath;
    // A single percent sign starts a field code in an Exec line, so a literal one is doubled.
    argument.replace(QLatin1Char('%'), QStringLiteral("%%"));
    const bool needsQuotes = std::any_of(argument.cbegin(), argument.cend(),
                                         [](QChar c) { return kReservedCharacters.contains(c); });
    // The path /opt/my app/a$b has a space and a dollar sign. This step makes it "/opt/my
    // app/a\$b", quotes included, and the string escapes below make the single backslash two.
    // programOfExecValue takes the same layers off again.
    if (needsQuotes) {
        QString quoted = QStringLiteral("\"");
        for (const QChar c : std::as_const(argument)) {
            if (kEscapedInQuotes.contains(c)) {
                quoted.append(QLatin1Char('\\'));
            }
            quoted.append(c);
        }
        argument = quoted + QLatin1Char('"');
    }
    // The file's own string escapes come on top of the Exec quoting.
    argument.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    // Has to follow the doubling of backslashes. In the other order the backslash of this "\n"
    // would be doubled too, and reading it back would give a backslash and an n instead of a line
    // break.
    argument.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    return argument;
}

std::optional<QString> QFLoginItemController::programOfExecValue(const QString& execValue) {
    // The layers come off in the reverse order of execValueForProgram: the string escapes first,
    // then the quoting, and the doubled percent signs last.
    const QString line = unescapeStringValue(execValue).trimmed();
    QString program;
    qsizetype i = 0;
    if (line.startsWith(QLatin1Char('"'))) {
        for (i = 1; i < line.size() && line.at(i) != QLatin1Char('"'); ++i) {
            // The character after a backslash is taken literally, so an escaped quote does not end
            // the program name.
            if (line.at(i) == QLatin1Char('\\') && i + 1 < line.size()) {
                ++i;
            }
            program.append(line.at(i));
        }
        if (i >= line.size()) {
            return std::nullopt; // no closing quote
        }
    } else {
        // An unquoted program ends at the first white space: "/opt/tool --hidden" gives
        // "/opt/tool". Arguments are not looked at in either form.
        for (; i < line.size() && !line.at(i).isSpace(); ++i) {
            program.append(line.at(i));
        }
    }
    program.replace(QStringLiteral("%%"), QStringLiteral("%"));
    if (program.isEmpty()) {
        return std::nullopt;
    }
    return program;
}

QString QFLoginItemController::findEntry(const QString& programPath) {
    const QString program = resolvedFile(programPath);
    // Without this return an unresolvable program would match the first entry whose own program is
    // missing, because both resolve to an empty string.
    if (program.isEmpty()) {
        return {};
    }
    // Sorted by name, so the same folder content gives the same first match each time.
    const QDir folder(QFPaths::path(QFPaths::Key::UserAutostartFolder));
    const QFileInfoList entries =
        folder.entryInfoList({QStringLiteral("*.desktop")}, QDir::Files, QDir::Name);
    for (const QFileInfo& entry : entries) {
        const QMap<QString, QString> values = desktopEntryValues(entry.filePath());
        // A missing key reads as an empty string, so an entry without these two keys counts as
        // visible and enabled. The texts are compared exactly, in lower case.
        if (values.value(QStringLiteral("Hidden")) == QStringLiteral("true") ||
            values.value(QStringLiteral("X-GNOME-Autostart-enabled")) == QStringLiteral("false")) {
            continue;
        }
        const std::optional<QString> launched =
            programOfExecValue(values.value(QStringLiteral("Exec")));
        // An entry whose program is not there (a removed copy, an unmounted disk) is skipped.
        if (launched && resolvedFile(*launched) == program) {
            return entry.filePath();
        }
    }
    return {};
}
