/** @brief Percent-encoding of text for HTML form bodies. */
#include "framework/core/codecs/QFURLEncoding.h"

#include <QByteArray>

QString QFURLEncoding::URLEncodedString(const QString& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    // A byte becomes at most three characters, so the buffer does not have to grow.
    out.reserve(utf8.size() * 3);
    for (char c : utf8) {
        // char may be signed. Unsigned, the shift below gives an index from 0 to 15: "é" is the
        // bytes C3 A9 and becomes "%C3%A9".
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                                byte == '_' || byte == '~';
        if (unreserved) {
            out.append(c);
        } else {
            out.append('%');
            out.append(kHex[byte >> 4]);
            out.append(kHex[byte & 0x0f]);
        }
    }
    return QString::fromLatin1(out);
}
