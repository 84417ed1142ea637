/** @brief What every starter of a VPN program does alike: its first checks, its private folder
 *  and its replies. */
#pragma once

#include "framework/core/QFError.h"
#include "helper/system/QFHelperUtilities.h"

#include <QString>
#include <QVariantMap>

#include <functional>

/// A starter checks the installed helper files, makes the connection's private folder, and
/// answers {"status": "OK", "output": []} once its program runs, or {"status": "ERROR",
/// "output": [message]} with the folder removed, so a refused start leaves nothing behind.
///
/// Thread contract: stateless; any thread, several at once.
class QFLaunchSteps {
public:
    QFLaunchSteps() = delete;

    /// Fails with the message to refuse with when the installed helper files are not sound, as
    /// `helperFilesValid` says (empty: the real check).
    static QFStatus checkHelperFiles(const std::function<bool()>& helperFilesValid);
    /// A new private folder for one connection, or the message to refuse with.
    static QFResult<QString> makeFolder(const QFHelperUtilities& utilities);
    /// The refusal, after removing `folder` when one is given.
    static QVariantMap refuse(const QString& message, const QString& folder = {});
    /// The refusal's message for a configuration that holds the unsafe command `command`.
    static QString unsafeCommand(const QString& command);
    /// The answer once the program runs.
    static QVariantMap started();
};
