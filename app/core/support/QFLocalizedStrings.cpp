#include "app/core/support/QFLocalizedStrings.h"

#include "app/core/support/QFApplicationBundle.h"
#include "framework/config/preferences/QFPreferences.h"
#include "framework/core/propertylists/QFPropertyList.h"

#include <QFile>
#include <QRegularExpression>
#include <QVariantMap>

#include <mutex>
#include <optional>

namespace {

std::mutex gTableLock; // guards gTable
std::optional<QVariantMap> gTable;

QVariantMap readTable() {
    QFile file(QFApplicationBundle::resource(QStringLiteral("Localizable.plist")));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QFResult<QVariant> parsed = QFPropertyList::parse(file.readAll());
    return parsed.ok() ? parsed.value().toMap() : QVariantMap();
}

} // namespace

QString QFLocalizedStrings::text(const QString& key) {
    const std::scoped_lock lock(gTableLock);
    if (!gTable) {
        gTable = readTable();
    }
    // As the platform's tables do with an empty default: a key the table lacks is its own text,
    // so the English-sentence keys read right even without a table.
    const auto found = gTable->constFind(key);
    return found != gTable->constEnd() ? found->toString() : key;
}

QString QFLocalizedStrings::textNamingClient(const QString& key) {
    const QString clientName =
        QFPreferences::userPreferences()->stringForKey(QStringLiteral("ClientName"));
    return text(key).replace(QStringLiteral("Tolvane"), clientName);
}

QString QFLocalizedStrings::textNamingConnection(const QString& key,
                                                 const QString& connectionName) {
    return text(key).replace(QStringLiteral("%s"), connectionName);
}

QString QFLocalizedStrings::textFilling(const QString& key, const QStringList& values) {
    // The table's texts keep the printf-style placeholders they were written with: "%@" for
    // text, "%ld" and "%lu" for counts; all are filled alike.
    static const QRegularExpression placeholder(QStringLiteral("%(@|ld|lu)"));
    const QString format = text(key);
    QString filled;
    qsizetype from = 0;
    qsizetype next = 0;
    for (auto it = placeholder.globalMatch(format); it.hasNext() && next < values.size();) {
        const QRegularExpressionMatch match = it.next();
        filled += format.mid(from, match.capturedStart() - from) + values.at(next++);
        from = match.capturedEnd();
    }
    return filled + format.mid(from);
}

void QFLocalizedStrings::reload() {
    const std::scoped_lock lock(gTableLock);
    gTable.reset();
}
