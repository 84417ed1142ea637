#include "framework/core/QFError.h"

#include <cstring>

QFError QFError::fromErrno(int errnoValue, const QString& operation) {
    return QFError{QStringLiteral("posix"), errnoValue,
                   operation + QStringLiteral(": ") + QString::fromLocal8Bit(strerror(errnoValue))};
}
