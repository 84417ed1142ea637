/** @brief A copy of the host's user and group files in which one account is the test's own. */
#include "tests/support/system/accounts/UserDatabaseCopy.h"

#include <QFile>

namespace {

bool writeWithout(const QString& database, const QString& folder, const QByteArray& name,
                  const QByteArray& entry) {
    QFile host(QStringLiteral("/etc/") + database);
    if (!host.open(QIODevice::ReadOnly)) {
        return false;
    }
    QByteArray text;
    for (const QByteArray& line : host.readAll().split('\n')) {
        // The colon makes the whole name match, so removing "probe" keeps "probe2". Skipping empty
        // lines also drops the empty piece that split yields after the final newline.
        if (!line.isEmpty() && !line.startsWith(name + ':')) {
            text += line + '\n';
        }
    }
    // The entry brings its own newline; without an id it is empty and the account is simply
    // absent.
    text += entry;
    QFile copy(folder + QLatin1Char('/') + database);
    return copy.open(QIODevice::WriteOnly | QIODevice::Truncate) && copy.write(text) == text.size();
}

} // namespace

bool writeUserDatabaseCopy(const QString& folder, const QString& name, std::optional<uint> id) {
    const QByteArray account = name.toUtf8();
    QByteArray user;
    QByteArray group;
    if (id) {
        const QByteArray number = QByteArray::number(*id);
        // For the name "probe" and id 997 this gives
        // "probe:*:997:997::/var/empty:/usr/sbin/nologin".
        user = account + ":*:" + number + ':' + number + "::/var/empty:/usr/sbin/nologin\n";
        group = account + ":x:" + number + ":\n";
    }
    return writeWithout(QStringLiteral("passwd"), folder, account, user) &&
           writeWithout(QStringLiteral("group"), folder, account, group);
}
