/** @brief The status line and header fields of an HTTP reply, read from a server's bytes. */
#include "helper/webrequest/QFHTTPResponseHead.h"

#include <QRegularExpression>

namespace {

constexpr int kLowestStatus = 100;
constexpr int kHighestStatus = 600;

} // namespace

qint64 QFHTTPResponseHead::expectedContentLength() const {
    for (auto field = headerFields.cbegin(); field != headerFields.cend(); ++field) {
        // The map's keys are case-sensitive, so the fields are walked and compared without case;
        // "content-length" is found as well.
        if (field.key().compare(QStringLiteral("Content-Length"), Qt::CaseInsensitive) == 0) {
            bool ok = false;
            const qint64 length = field.value().trimmed().toLongLong(&ok);
            // A negative or unreadable number counts as absent: " 42 " gives 42, while "-5" and
            // "12x" give -1.
            return ok && length >= 0 ? length : -1;
        }
    }
    return -1;
}

bool QFHTTPResponseHead::isRedirect() const {
    // Other 3xx codes, such as 304, are treated as ordinary replies.
    return statusCode == 301 || statusCode == 302 || statusCode == 303 || statusCode == 307 ||
           statusCode == 308;
}

QStringList QFHTTPResponseHead::splitString(const QString& text, const QString& separator,
                                            qint64 maxNumberOfTimes) {
    if (maxNumberOfTimes < 1 || separator.isEmpty()) {
        return text.isEmpty() ? QStringList() : QStringList{text};
    }
    return text.split(separator, Qt::SkipEmptyParts);
}

QMap<QString, QString> QFHTTPResponseHead::parseHeaders(const QString& headerBlock) {
    static const QRegularExpression lineBreak(QStringLiteral("[\\r\\n]"));
    QMap<QString, QString> fields;
    const QString separator = QStringLiteral(": ");
    // A CR LF pair is cut twice, and skipping empty parts drops the nothing between the two
    // characters.
    for (const QString& line : headerBlock.split(lineBreak, Qt::SkipEmptyParts)) {
        const qsizetype at = line.indexOf(separator);
        if (at >= 0) {
            // Only the first ": " cuts, so "A: b: c" gives the field "A" with the value "b: c"; a
            // line without one is passed over.
            fields.insert(line.left(at), line.mid(at + separator.size()));
        }
    }
    return fields;
}

std::optional<QFHTTPResponseHead> QFHTTPResponseHead::parseStatus(const QString& statusLine,
                                                                  const QString& headerBlock,
                                                                  const QUrl& url) {
    QString line = statusLine;
    if (line.endsWith(QStringLiteral("\r\n"))) {
        line.chop(2);
    }
    const QStringList pieces = splitString(line, QStringLiteral(" "), 2);
    // The reason may itself hold spaces: "HTTP/1.1 404 Not Found" gives four pieces, so the test
    // is for at least three.
    if (pieces.size() < 3 || !pieces.at(0).startsWith(QStringLiteral("HTTP/"))) {
        return std::nullopt;
    }
    bool ok = false;
    const int code = pieces.at(1).toInt(&ok);
    // Both bounds are included, so 100 and 600 pass while 99 and 601 are refused.
    if (!ok || code < kLowestStatus || code > kHighestStatus) {
        return std::nullopt;
    }
    QFHTTPResponseHead head;
    head.url = url;
    head.statusCode = code;
    head.httpVersion = pieces.at(0);
    head.headerFields = parseHeaders(headerBlock);
    return head;
}
