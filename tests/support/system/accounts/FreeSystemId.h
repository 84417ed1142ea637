/** @brief An identifier of the system range that no account of a host uses yet. */
#pragma once

#include <QString>

/// The highest identifier from 999 down to 101 that no user and no group of the passwd and
/// group files in `etcFolder` uses, as user id or group id; 100 when every one is taken. What a
/// test's own system account gets, as useradd would give one.
uint freeSystemId(const QString& etcFolder = QStringLiteral("/etc"));
