/*
 * Turns errno values into "posix" errors whose message joins the operation and the system's text
 * for the number.
 */
#include "framework/core/QFError.h"

#include <cstring>

QFError QFError::fromErrno(int errnoValue, const QString& operation) {
    return QFError{QStringLiteral("posix"), errnoValue,
                   operation + QStringLiteral(": ") + errnoText(errnoValue)};
}

QString QFError::errnoText(int errnoValue) {
    return QString::fromLocal8Bit(strerror(errnoValue));
}
