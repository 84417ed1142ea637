#include "framework/ipc/QFSocketPermissionAdmission.h"

#include <sys/stat.h>

QFSocketPermissionAdmission::QFSocketPermissionAdmission(QString socketPath)
    : m_socketPath(std::move(socketPath)) {}

QFClientAdmission::Verdict QFSocketPermissionAdmission::evaluate(const QFPeerCredentials& peer,
                                                                 bool /*allowLimitedAccess*/) {
    if (peer.uid == 0) {
        return Verdict::Admitted;
    }
    struct stat status {};
    if (::stat(m_socketPath.toLocal8Bit().constData(), &status) != 0) {
        return Verdict::Refused;
    }
    const bool permitted = (status.st_mode & S_IWOTH) != 0 ||
                           (peer.uid == status.st_uid && (status.st_mode & S_IWUSR) != 0) ||
                           (peer.gid == status.st_gid && (status.st_mode & S_IWGRP) != 0);
    return permitted ? Verdict::Admitted : Verdict::Refused;
}
