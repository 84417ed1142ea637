/*
 * Turns a group's name or number into a gid. Text that parses as an unsigned decimal is returned
 * at once, without asking the group database, so such a gid may belong to no group. Other text
 * goes to getgrnam_r with a growing buffer.
 */
#include "framework/ipc/admission/QFClientGroup.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

QFResult<gid_t> QFClientGroup::resolve(const QString& nameOrNumber) {
    bool numeric = false;
    const uint number = nameOrNumber.toUInt(&numeric);
    if (numeric) {
        return static_cast<gid_t>(number);
    }
    const long suggested = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> scratch(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
    const QByteArray name = nameOrNumber.toUtf8();
    group entry{};
    group* found = nullptr;
    int error = 0;
    // A group with many members needs more room than the suggestion.
    while ((error = ::getgrnam_r(name.constData(), &entry, scratch.data(), scratch.size(),
                                 &found)) == ERANGE &&
           scratch.size() < (size_t{1} << 24)) {
        scratch.resize(scratch.size() * 2);
    }
    if (error != 0) {
        return QFError::fromErrno(error, QStringLiteral("look up group ") + nameOrNumber);
    }
    // getgrnam_r reports an unknown name as success with a null result, so the error check above
    // does not cover it.
    if (found == nullptr) {
        return QFError{QStringLiteral("posix"), ENOENT,
                       QStringLiteral("look up group %1: no such group").arg(nameOrNumber)};
    }
    return found->gr_gid;
}
