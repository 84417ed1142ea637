#include "app/core/support/QFLocalizedStrings.h"

#include "app/core/support/QFApplicationBundle.h"
#include "framework/config/preferences/QFPreferences.h"
#include "framework/core/QFPropertyList.h"

#include <QFile>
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
    const QString format = text(key);
    const QLatin1String placeholder("%@");
    QString filled;
    qsizetype from = 0;
    for (const QString& value : values) {
        const qsizetype at = format.indexOf(placeholder, from);
        if (at < 0) {
            break;
        }
        filled += format.mid(from, at - from) + value;
        from = at + placeholder.size();
    }
    return filled + format.mid(from);
}

void QFLocalizedStrings::reload() {
    const std::scoped_lock lock(gTableLock);
    gTable.reset();
}
