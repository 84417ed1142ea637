/*
 * Reads and writes "unix:path=" bus addresses and checks who owns the socket behind one.
 * `isUsersOwn` joins the two steps: `socketPath` parses strictly and refuses whatever it does not
 * know, then `isUsersOwnSocket` looks at the file itself. `addressOf` is the way back, and both
 * directions share one set of bytes that need no escape.
 */
#include "app/core/desktop/UserBusAddress.h"

#include <QByteArrayList>

#include <sys/stat.h>
#include <unistd.h>

namespace {

/// Bytes that a D-Bus address value may carry unescaped.
bool isOptionallyEscaped(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '_' || c == '/' || c == '.' || c == '\\' || c == '*';
}

// Gives -1 for a character that is no hexadecimal digit.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

/// `value` with its %XX escapes undone; none when it holds a byte that must be escaped, a broken
/// escape or a NUL.
std::optional<QByteArray> unescaped(const QByteArray& value) {
    QByteArray bytes;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const char c = value.at(i);
        if (c != '%') {
            // "=", ";" and "," are outside the set, so a second address after ";" ends here and is
            // refused.
            if (!isOptionallyEscaped(c)) {
                return std::nullopt;
            }
            bytes.append(c);
            continue;
        }
        // "%20" gives 2 and 0, hence byte 32, a space. An escape cut short by the end of the
        // value, as in "%2", leaves both digits at -1.
        const int high = i + 2 < value.size() ? hexValue(value.at(i + 1)) : -1;
        const int low = high < 0 ? -1 : hexValue(value.at(i + 2));
        // A NUL would end the path early in the C call that looks the socket up.
        if (low < 0 || (high == 0 && low == 0)) {
            return std::nullopt;
        }
        bytes.append(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return bytes;
}

} // namespace

std::optional<QByteArray> UserBusAddress::socketPath(const QString& address) {
    const QByteArray text = address.toUtf8();
    static const QByteArray kTransport("unix:");
    if (!text.startsWith(kTransport)) {
        return std::nullopt;
    }
    std::optional<QByteArray> path;
    bool guid = false;
    for (const QByteArray& pair : text.mid(kTransport.size()).split(',')) {
        const qsizetype equals = pair.indexOf('=');
        const QByteArray key = pair.left(equals);
        // A pair without "=" or with an empty key has no value and refuses the whole address, as
        // does the one empty pair that a bare "unix:" yields.
        const std::optional<QByteArray> value =
            equals <= 0 ? std::nullopt : unescaped(pair.mid(equals + 1));
        if (!value || value->isEmpty()) {
            return std::nullopt;
        }
        if (key == "path" && !path) {
            path = value;
        } else if (key == "guid" && !guid) {
            guid = true;
        } else {
            // An unknown key or a repeated one: either could name a socket other than the one
            // checked.
            return std::nullopt;
        }
    }
    if (!path || !path->startsWith('/')) {
        return std::nullopt;
    }
    return path;
}

QString UserBusAddress::addressOf(const QByteArray& path) {
    QString address = QStringLiteral("unix:path=");
    for (const char c : path) {
        if (isOptionallyEscaped(c)) {
            address.append(QLatin1Char(c));
        } else {
            // The first "%" stays and "%1" becomes two digits, so a space gives "%20". Without the
            // cast to uchar, a byte above 127 could be negative and print more digits.
            address.append(
                QStringLiteral("%%1").arg(static_cast<uchar>(c), 2, 16, QLatin1Char('0')));
        }
    }
    return address;
}

bool UserBusAddress::isUsersOwnSocket(const QByteArray& path) {
    struct stat status {};
    // lstat does not follow a link, so a link to a socket fails the type check.
    return ::lstat(path.constData(), &status) == 0 && S_ISSOCK(status.st_mode) &&
           status.st_uid == ::getuid();
}

bool UserBusAddress::isUsersOwn(const QString& address) {
    const std::optional<QByteArray> path = socketPath(address);
    return path && isUsersOwnSocket(*path);
}
