/*
 * Turns os-release text into a QFOperatingSystem and decides whether that release is past what the
 * application was made for. `running` picks the file and hands its text to `fromOSRelease`, which
 * fills in the names and numbers; `isTooNew` then compares the numbers with the table entry that
 * matches `identifier`. A major of -1 means that the version is unknown, and it ends the
 * comparison with false.
 */
#include "app/core/desktop/QFOperatingSystem.h"

#include "app/core/support/QFUtilities.h"
#include "framework/core/QFPaths.h"

#include <QFile>
#include <QStringList>

#include <utility>

namespace {

/// Per distribution, the first release the application was not built and tested for.
const std::pair<const char*, const char*> kFirstUnsupportedVersions[] = {
    {"debian", "14"},
};

// Takes off one matching pair of quotes; a mismatched pair stays. The size check keeps a lone
// quote from counting as both the opening and the closing one.
QString unquoted(QString value) {
    if (value.size() >= 2 &&
        (value.startsWith(QLatin1Char('"')) || value.startsWith(QLatin1Char('\''))) &&
        value.endsWith(value.at(0))) {
        value = value.mid(1, value.size() - 2);
    }
    return value;
}

} // namespace

QFOperatingSystem QFOperatingSystem::fromOSRelease(const QString& text) {
    QFOperatingSystem system;
    QString version;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        // Skips blank lines, lines without "=" and lines with an empty key. A commented
        // "#ID=debian" gets past this, but its key "#ID" matches nothing below.
        if (equals <= 0) {
            continue;
        }
        const QString key = line.left(equals).trimmed();
        const QString value = unquoted(line.mid(equals + 1).trimmed());
        if (key == QStringLiteral("ID")) {
            system.identifier = value;
        } else if (key == QStringLiteral("VERSION_ID")) {
            version = value;
        } else if (key == QStringLiteral("PRETTY_NAME")) {
            system.prettyName = value;
        } else if (key == QStringLiteral("NAME")) {
            system.name = value;
        } else if (key == QStringLiteral("VERSION")) {
            system.versionText = value;
        }
    }
    if (system.versionText.isEmpty()) {
        system.versionText = version;
    }
    // Returning here leaves -1 in all three numbers; splitting an empty text would give 0.0.0,
    // which reads as a known version.
    if (version.isEmpty()) {
        return system;
    }
    const QStringList parts = version.split(QLatin1Char('.'));
    // "12" gives 12, 0, 0 and "22.04" gives 22, 4, 0: a part past the end is an empty text, and
    // toInt() makes 0 of that as of any word.
    system.major = parts.value(0).toInt();
    system.minor = parts.value(1).toInt();
    system.patch = parts.value(2).toInt();
    return system;
}

QFOperatingSystem QFOperatingSystem::running() {
    // The host's file, unless the paths table's root holds one of its own (tests). A root that
    // moves only the application's folders (the demo's) is no other system: the host's file is
    // still the one to read. /usr/lib/os-release is the file's fallback place.
    for (const QString& path :
         {QFPaths::rooted(QStringLiteral("/etc/os-release")),
          QFPaths::rooted(QStringLiteral("/usr/lib/os-release")), QStringLiteral("/etc/os-release"),
          QStringLiteral("/usr/lib/os-release")}) {
        QFile file(path);
        // The first file that opens decides, even when it lacks keys: the later ones are not
        // merged in.
        if (file.open(QIODevice::ReadOnly)) {
            return fromOSRelease(QString::fromUtf8(file.read(qint64{64} * 1024)));
        }
    }
    return {};
}

QString QFOperatingSystem::nameAndVersion() const {
    if (name.isEmpty() && !prettyName.isEmpty()) {
        return prettyName;
    }
    const QString named = name.isEmpty() ? QStringLiteral("Linux") : name;
    return versionText.isEmpty() ? named : named + QLatin1Char(' ') + versionText;
}

QString QFOperatingSystem::firstUnsupportedVersion() const {
    for (const auto& [name, version] : kFirstUnsupportedVersions) {
        if (identifier == QLatin1String(name)) {
            return QString::fromLatin1(version);
        }
    }
    return {};
}

bool QFOperatingSystem::isTooNew() const {
    const QString limit = firstUnsupportedVersion();
    // A system outside the table has no limit, and one without VERSION_ID has nothing to compare.
    // Debian 12 goes on as "12.0.0" against "14".
    if (limit.isEmpty() || major < 0) {
        return false;
    }
    return QFUtilities::versionIsAtLeast(
        QStringLiteral("%1.%2.%3").arg(major).arg(minor).arg(patch), limit);
}
