// QFUtilities: texts, numbers and hashes.
#include "app/core/support/QFUtilities.h"

#include "app/core/support/QFLocalizedStrings.h"

#include <QCryptographicHash>
#include <QRegularExpression>

namespace {

/// Divides by 1,024 while the value is above 1,024, one unit at a time, up to the last unit.
std::pair<double, qsizetype> scaled(double value, qsizetype unitCount) {
    qsizetype unit = 0;
    // The comparison is strict: 1024 stays in the first unit, while 1536 becomes 1.5 in the
    // second. The bound on `unit` keeps it a valid index into the caller's array.
    while (value > 1024 && unit + 1 < unitCount) {
        value /= 1024;
        ++unit;
    }
    return {value, unit};
}

QString hashHex(const QByteArray& data, QCryptographicHash::Algorithm algorithm) {
    return QString::fromLatin1(QCryptographicHash::hash(data, algorithm).toHex());
}

} // namespace

QString QFUtilities::formatByteCount(double bytes) {
    QString bytesWord = QFLocalizedStrings::text(QStringLiteral("bytes"));
    // Without this fallback a missing translation would leave the number with no unit.
    if (bytesWord.isEmpty()) {
        bytesWord = QStringLiteral("bytes");
    }
    const QString units[] = {bytesWord, QStringLiteral("KB"), QStringLiteral("MB"),
                             QStringLiteral("GB"), QStringLiteral("TB")};
    const auto [value, unit] = scaled(bytes, std::size(units));
    // 1536 gives " 1.5 KB" and 500 gives "500.0 bytes". Past the last unit the number just grows,
    // as in "2048.0 TB".
    return QString::asprintf("%4.1f ", value) + units[unit];
}

QString QFUtilities::formatByteRate(double bytesPerSecond) {
    const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    const auto [value, unit] = scaled(bytesPerSecond, std::size(units));
    // Plain bytes are shown without decimals: 500 gives " 500 B/s" and 1536 gives " 1.5 KB/s".
    return unit == 0 ? QString::asprintf("%4.0f %s/s", value, units[unit])
                     : QString::asprintf("%4.1f %s/s", value, units[unit]);
}

QString QFUtilities::urlEncodeString(const QString& text) {
    static const QString kReserved = QStringLiteral("!*'();:@&=+$,/?%#[]");
    QString result;
    result.reserve(text.size());
    for (const QChar character : text) {
        // Only the listed characters are escaped, so "/" becomes "%2F" while spaces and non-ASCII
        // letters pass unchanged. "%" is in the list, so text that is already encoded gets encoded
        // again: "%20" turns into "%2520".
        if (kReserved.contains(character)) {
            result +=
                QStringLiteral("%%1").arg(character.unicode(), 2, 16, QLatin1Char('0')).toUpper();
        } else {
            result += character;
        }
    }
    return result;
}

bool QFUtilities::isNumericString(const QString& text) {
    // Leading white space and one sign are allowed, trailing characters are not, and \z also rules
    // out a final newline. " -12" matches; "12 " and "" do not. Size is not checked, so a match
    // may still overflow an integer type.
    static const QRegularExpression kInteger(QStringLiteral("\\A\\s*[+-]?[0-9]+\\z"));
    return kInteger.match(text).hasMatch();
}

QString QFUtilities::removeNonASCIICharactersFromString(const QString& text) {
    QString result;
    for (const QChar character : text) {
        // Keeps printable ASCII only, so tabs, newlines and DEL are dropped along with the
        // non-ASCII characters.
        if (character.unicode() >= 32 && character.unicode() <= 126) {
            result += character;
        }
    }
    return result;
}

std::optional<QStringList> QFUtilities::splitStringOnce(const QString& text,
                                                        const QString& separator) {
    const qsizetype at = text.indexOf(separator);
    if (at < 0) {
        return std::nullopt;
    }
    // The second part still starts with the separator: "a=b" split at "=" gives "a" and "=b".
    return QStringList{text.left(at), text.mid(at)};
}

QString QFUtilities::dataToHexString(const QByteArray& data) {
    return QString::fromLatin1(data.toHex());
}

QString QFUtilities::generateHashMD5(const QByteArray& data) {
    return hashHex(data, QCryptographicHash::Md5);
}

QString QFUtilities::generateHashSHA1(const QByteArray& data) {
    return hashHex(data, QCryptographicHash::Sha1);
}

QString QFUtilities::generateHashSHA1ForString(const QString& text) {
    return generateHashSHA1(text.toUtf8());
}

QString QFUtilities::generateHashSHA256(const QByteArray& data) {
    return hashHex(data, QCryptographicHash::Sha256);
}

QString QFUtilities::generateHashSHA256ForString(const QString& text) {
    return generateHashSHA256(text.toUtf8());
}

// Returns the 16 raw bytes, not hex as generateHashMD5 does; the key derivation for the OpenSSL
// layout chains these bytes.
QByteArray QFUtilities::MD5Hash(const QByteArray& data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Md5);
}

// Finds the longest prefix whose UTF-8 form fits in `bytes`, without encoding it. For "aé€" (1, 2
// and 3 bytes) and a limit of 5, it stops at 3 used bytes and returns "aé". A limit of zero or
// less gives an empty text.
QString QFUtilities::leftWithinUTF8Bytes(const QString& text, qsizetype bytes) {
    qsizetype used = 0;
    qsizetype end = 0;
    while (end < text.size()) {
        const bool pair = text.at(end).isHighSurrogate() && end + 1 < text.size() &&
                          text.at(end + 1).isLowSurrogate();
        // A lone surrogate is written as U+FFFD, three bytes like the rest of its plane.
        const char16_t unit = text.at(end).unicode();
        const qsizetype size = pair ? 4 : unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
        if (used + size > bytes) {
            break;
        }
        used += size;
        // Stepping over both halves of a pair at once keeps the cut from ever splitting one.
        end += pair ? 2 : 1;
    }
    return text.left(end);
}
