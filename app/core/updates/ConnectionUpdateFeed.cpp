/*
 * Pulls a version number and a download address out of the feed's raw bytes by pattern matching,
 * and gives a result only when both are usable.
 */
#include "app/core/updates/ConnectionUpdateFeed.h"

#include <QRegularExpression>

std::optional<ConnectionUpdateFeed> ConnectionUpdateFeed::feedWithData(const QByteArray& data) {
    static const QRegularExpression versionPattern(QStringLiteral("<version>(\\d+?)</version>"));
    // "." does not match a newline, so an address broken across lines is not found. The captured
    // text is returned as it stands, with entities such as "&amp;" left undecoded.
    static const QRegularExpression addressPattern(
        QStringLiteral("<packageAddress>(.+?)</packageAddress>"));
    const QString text = QString::fromUtf8(data);
    const QRegularExpressionMatch version = versionPattern.match(text);
    const QRegularExpressionMatch address = addressPattern.match(text);
    if (!version.hasMatch() || !address.hasMatch()) {
        return std::nullopt;
    }
    bool numeric = false;
    // The pattern admits only digits, so this conversion can fail only on overflow.
    const qint64 number = version.captured(1).toLongLong(&numeric);
    if (!numeric) {
        return std::nullopt;
    }
    return ConnectionUpdateFeed{number, address.captured(1)};
}
