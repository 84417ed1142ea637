/** @brief The status line and header fields of an HTTP reply, read from a server's bytes. */
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

/// A value. Parsing is a pure function of the server's text, so it can be fuzzed.
struct QFHTTPResponseHead {
    QUrl url;
    int statusCode = 0;
    QString httpVersion;
    QMap<QString, QString> headerFields;

    /// Content-Length as a number; -1 when absent or not a number.
    qint64 expectedContentLength() const;
    bool isRedirect() const;

    /// "HTTP/x code reason": at least three pieces at spaces, the first starting "HTTP/", the
    /// code in 100 … 600; nothing otherwise.
    static std::optional<QFHTTPResponseHead>
    parseStatus(const QString& statusLine, const QString& headerBlock, const QUrl& url);
    /// Each line holding ": " gives a field (name before the first ": "); a later field of the
    /// same name replaces an earlier one.
    static QMap<QString, QString> parseHeaders(const QString& headerBlock);
    /// The non-empty pieces between separators; with `maxNumberOfTimes` below 1, the whole text
    /// (when not empty) as the only piece.
    static QStringList splitString(const QString& text, const QString& separator,
                                   qint64 maxNumberOfTimes);
};
