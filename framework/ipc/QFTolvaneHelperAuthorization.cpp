/*
 * Refuses every check: the answer is false whatever the arguments.
 */
#include "framework/ipc/QFTolvaneHelperAuthorization.h"

bool QFTolvaneHelperAuthorization::checkAuthorization(const QString&, const QFPeerCredentials&) {
    return false;
}
