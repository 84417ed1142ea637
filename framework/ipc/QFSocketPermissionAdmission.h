/** @brief Admits root and every user whom the listening socket's owner and mode let connect. */
#pragma once

#include "framework/ipc/QFClientAdmission.h"

#include <QString>

/// Full access for uid 0 and for any user the socket file's mode grants write permission (owner,
/// group or others), judged on the file at the time of each connection. Refuses everyone when
/// the file cannot be read. Thread-safe.
class QFSocketPermissionAdmission : public QFClientAdmission {
public:
    explicit QFSocketPermissionAdmission(QString socketPath);
    Decision evaluate(const QFPeerProcess& peer, bool allowLimitedAccess) override;

private:
    const QString m_socketPath;
};
