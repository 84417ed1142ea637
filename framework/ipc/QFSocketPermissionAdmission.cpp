/*
 * Decides a client's admission from its credentials and the socket file's current owner and mode,
 * once its program has been identified.
 */
#include "framework/ipc/QFSocketPermissionAdmission.h"

#include <sys/stat.h>

QFSocketPermissionAdmission::QFSocketPermissionAdmission(QString socketPath)
    : m_socketPath(std::move(socketPath)) {}

QFClientAdmission::Decision QFSocketPermissionAdmission::evaluate(const QFPeerProcess& process,
                                                                  bool /*allowLimitedAccess*/) {
    const QFResult<QFPeerProcess::FileIdentity> program = process.executableIdentity();
    if (!program) {
        return {};
    }
    const QFPeerCredentials& peer = process.credentials();
    // Decided before the stat, so root's admission does not depend on the socket file.
    if (peer.uid == 0) {
        return {Verdict::Admitted, program.value()};
    }
    struct stat status {};
    if (::stat(m_socketPath.toLocal8Bit().constData(), &status) != 0) {
        return {};
    }
    // With mode 0660 the file's owner and peers whose gid is the file's group pass; with 0666
    // every uid does.
    const bool permitted = (status.st_mode & S_IWOTH) != 0 ||
                           (peer.uid == status.st_uid && (status.st_mode & S_IWUSR) != 0) ||
                           (peer.gid == status.st_gid && (status.st_mode & S_IWGRP) != 0);
    return {permitted ? Verdict::Admitted : Verdict::Refused, program.value()};
}
