/** @brief An identifier of the system range that no account of a host uses yet. */
#include "tests/support/system/accounts/FreeSystemId.h"

#include <QFile>
#include <QList>
#include <QSet>

uint freeSystemId(const QString& etcFolder) {
    QSet<uint> used;
    for (const char* database : {"passwd", "group"}) {
        QFile file(etcFolder + QLatin1Char('/') + QLatin1String(database));
        if (!file.open(QIODevice::ReadOnly)) {
            continue;
        }
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QList<QByteArray> fields = line.split(':');
            // Fields 2 and 3 are the user and group id in passwd. In group, field 2 is the group
            // id and field 3 the member list, whose names convert to 0, outside the range
            // searched.
            for (int field = 2; field <= 3 && field < fields.size(); ++field) {
                used.insert(fields.at(field).toUInt());
            }
        }
    }
    uint id = 999;
    // With 999 and 998 in use, the result is 997.
    while (id > 100 && used.contains(id)) {
        --id;
    }
    return id;
}
