/*
 * Finds the line of a /proc status file that starts with the given field and turns its kilobytes
 * into bytes.
 */
#include "tests/support/system/processes/ProcessMemory.h"

#include <QFile>

#include <cstring>

qint64 processMemoryBytes(const QString& process, const char* field) {
    QFile status(QStringLiteral("/proc/%1/status").arg(process));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        // The field must include its colon, or the number is not the first word left: "VmRSS:
        // 12345 kB" gives 12345 * 1024 = 12641280.
        if (line.startsWith(field)) {
            // "VmRSS:	   12345 kB"
            return line.mid(static_cast<qsizetype>(std::strlen(field)))
                       .trimmed()
                       .split(' ')
                       .value(0)
                       .toLongLong() *
                   1024;
        }
    }
    return -1;
}
