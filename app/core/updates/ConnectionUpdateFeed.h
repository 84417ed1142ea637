/** @brief The connection update feed's reply: the package version and where to download it. */
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

/// Read with two patterns, each taking its first match: "<version>(\d+?)</version>" and
/// "<packageAddress>(.+?)</packageAddress>". Nothing else is read, and the document need not be
/// well-formed XML. Pure: safe on any bytes.
struct ConnectionUpdateFeed {
    qint64 version = 0;
    QString packageAddress;

    /// None unless both were found (a version too large for 64 bits counts as not found).
    static std::optional<ConnectionUpdateFeed> feedWithData(const QByteArray& data);
};
