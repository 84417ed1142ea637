/** @brief How a connection uses its DNS servers: the numbers both programs use, and their names. */
#pragma once

#include <QString>

struct QFDNSMode {
    /// Full: every query goes to the connection's servers; Split: only its domains' queries;
    /// Off: the connection sets no DNS.
    enum Mode : qint64 { Full = 0, Split = 1, Off = 2 };

    /// "Full", "Split" or "Off"; null for any other number.
    static QString name(qint64 mode);
};
