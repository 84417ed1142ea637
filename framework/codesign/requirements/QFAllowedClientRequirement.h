/** @brief The allowed-client requirement text built from entries of the helper's Info.plist. */
#pragma once

#include <QString>
#include <QVariant>

/// One clause per entry {QFAllowedClientTeam, QFAllowedClientIdentifier, <version key>}:
/// "anchor apple generic and identifier "<id>" and info [CFBundleVersion] >= "<version>" and
/// certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate
/// leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate leaf[subject.OU] = "<team>"",
/// joined in entry order as "(c1) or (c2) ...". Thread-safe: pure functions.
class QFAllowedClientRequirement {
public:
    static constexpr const char* kTeamKey = "QFAllowedClientTeam";
    static constexpr const char* kIdentifierKey = "QFAllowedClientIdentifier";
    static constexpr const char* kBundleVersionKey = "QFAllowedClientBundleVersion";
    static constexpr const char* kBundleVersionLowKey = "QFAllowClientBundleVersionLow";

    /// The joined text, or a null QString when `entries` is not a non-empty array or any entry is
    /// not a dictionary holding the team, the identifier and `versionKey`. Values are written as
    /// their text (strings as they are, numbers in decimal); a value that has no plain text (an
    /// array, a dictionary, data, a date) or that holds a double quote, a backslash or a line
    /// break also makes the result null, since it would change the requirement's meaning.
    static QString fromEntries(const QVariant& entries, const QString& versionKey);
    /// The clause of one client.
    static QString clause(const QString& identifier, const QString& version, const QString& team);
};
