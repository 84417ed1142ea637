/** @brief The helper's replies: their keys, their status words and the builders every command uses.
 */
#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>

/// Every command's reply is a dictionary with a "status" word; some add an "output" and their own
/// keys. Building them here keeps the words the application matches on written once.
/// Pure functions, any thread.
namespace QFHelperReply {

inline const QString kStatus = QStringLiteral("status");
inline const QString kOutput = QStringLiteral("output");

inline const QString kOK = QStringLiteral("OK");
inline const QString kError = QStringLiteral("ERROR");
/// The request was understood and failed: readFile on something that is no readable text file.
inline const QString kFail = QStringLiteral("FAIL");
/// The authorization string did not grant the right to its sender.
inline const QString kAuthFail = QStringLiteral("AUTHFAIL");
/// A client with limited access asked for more than "ping" or "uninstallHelper".
inline const QString kInvalid = QStringLiteral("INVALID");

/// {"status": word}.
inline QVariantMap status(const QString& word) {
    return {{kStatus, word}};
}

/// {"status": "OK"} with the command's own keys.
inline QVariantMap ok(QVariantMap fields = {}) {
    fields.insert(kStatus, kOK);
    return fields;
}

/// {"status": "ERROR", "output": line}: the output as one string.
inline QVariantMap error(const QString& line) {
    return {{kStatus, kError}, {kOutput, line}};
}

/// {"status": "ERROR", "output": [lines]}: the output as a list of lines.
inline QVariantMap error(const QStringList& lines) {
    return {{kStatus, kError}, {kOutput, lines}};
}

/// The answer to a command this helper does not carry out.
inline QVariantMap notAvailable() {
    return error(QStringLiteral("Not available"));
}

} // namespace QFHelperReply
