#include "framework/ipc/admission/QFPeerCode.h"

#include "framework/codesign/QFCodeSignature.h"
#include "framework/codesign/manifest/QFCodeSeal.h"
#include "framework/core/QFLog.h"
#include "framework/platform/process/QFProcfsText.h"

#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>

#include <cerrno>

namespace {

const QString kSubsystem = QStringLiteral("ipc.admission");

/// Loader variables that load or redirect code before the program's own code runs.
const QByteArrayList kInjectingVariables = {"LD_PRELOAD", "LD_AUDIT", "LD_LIBRARY_PATH"};

QFPeerProcess::FileIdentity identityOf(const struct stat& status) {
    return {status.st_dev, status.st_ino};
}

QFError stopped() {
    return QFError{QStringLiteral("codesign"), ECANCELED,
                   QStringLiteral("judging stopped: the client was refused for time")};
}

/// A file sealed by the manifest under its path relative to the program's folder, with the
/// sealed content.
bool isSealedBeside(int fd, qint64 size, const QByteArray& mappedPath, const QString& programPath,
                    const QFVerifiedCode& code, std::stop_token stop) {
    const QString relative =
        QFileInfo(programPath).absoluteDir().relativeFilePath(QString::fromLocal8Bit(mappedPath));
    const auto sealed = code.manifest.seal.constFind(relative);
    if (!QFCodeSeal::isValidRelativePath(relative) || sealed == code.manifest.seal.constEnd() ||
        sealed->kind != QFSealedItem::Kind::File || size > QFPeerCode::kMaxProgramSize) {
        return false;
    }
    const QFResult<QByteArray> digest = QFCodeSeal::sha256OfDescriptor(fd, std::move(stop));
    return digest && digest.value() == sealed->sha256;
}

/// Whether the program's signature says that it makes code of its own in memory (a just-in-time
/// compiler), as the entitlements of the hardened runtime say it.
bool mayRunAnonymousCode(const QFVerifiedCode& code) {
    for (const QString& entitlement : QFPeerCode::kAnonymousCodeEntitlements) {
        const auto value = code.manifest.entitlements.constFind(entitlement);
        if (value != code.manifest.entitlements.constEnd() && value->toLongLong() == 1) {
            return true;
        }
    }
    return false;
}

/// Library validation over every executable mapping, up to the first that fails: each file the
/// signed program, one sealed beside it or root's own, memory that no file brought only for a
/// program whose signature allows it. An error when the process could not be read or the judging
/// was stopped.
QFResult<bool> librariesAreValid(const QFPeerProcess& peer, QFPeerProcess::FileIdentity program,
                                 const QString& programPath, const QFVerifiedCode& code,
                                 std::stop_token stop) {
    const QFResult<QByteArray> maps = peer.readFile("maps");
    if (!maps) {
        return maps.error();
    }
    const auto mappings = QFProcfsText::executableMappings(maps.value());
    if (!mappings) {
        return mappings.error();
    }
    for (const QFProcfsText::ExecutableMapping& mapping : mappings.value()) {
        if (stop.stop_requested()) {
            return stopped();
        }
        if (mapping.backing == QFProcfsText::Backing::Kernel) {
            continue;
        }
        if (mapping.backing == QFProcfsText::Backing::Anonymous) {
            if (mayRunAnonymousCode(code)) {
                continue;
            }
            QFLog::notice(kSubsystem, QStringLiteral("client pid %1 runs memory no file brought at "
                                                     "%2 %3")
                                          .arg(peer.credentials().pid)
                                          .arg(QString::fromLatin1(mapping.range),
                                               QString::fromLocal8Bit(mapping.path)));
            return false;
        }
        // The file the kernel mapped, not whatever its path names now.
        QFResult<QFFileDescriptor> file = peer.openFile("map_files/" + mapping.range);
        if (!file) {
            return file.error();
        }
        struct stat status {};
        if (::fstat(file.value().get(), &status) != 0) {
            return QFError::fromErrno(errno, QStringLiteral("stat mapped file ") +
                                                 QString::fromLocal8Bit(mapping.path));
        }
        if (identityOf(status) == program) {
            continue;
        }
        const bool rootsOwn = S_ISREG(status.st_mode) && status.st_uid == 0 &&
                              (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
        if (rootsOwn ||
            (S_ISREG(status.st_mode) && isSealedBeside(file.value().get(), status.st_size,
                                                       mapping.path, programPath, code, stop))) {
            continue;
        }
        QFLog::notice(kSubsystem, QStringLiteral("client pid %1 maps unvalidated code: %2")
                                      .arg(peer.credentials().pid)
                                      .arg(QString::fromLocal8Bit(mapping.path)));
        return false;
    }
    return true;
}

/// Hardened runtime: no code injected through the loader's variables, nobody tracing.
QFResult<bool> runtimeIsHardened(const QFPeerProcess& peer) {
    const QFResult<QByteArray> environment = peer.readFile("environ");
    if (!environment) {
        return environment.error();
    }
    for (const QByteArray& name : QFProcfsText::environmentNames(environment.value())) {
        if (kInjectingVariables.contains(name)) {
            QFLog::notice(kSubsystem, QStringLiteral("client pid %1 started with %2")
                                          .arg(peer.credentials().pid)
                                          .arg(QString::fromLatin1(name)));
            return false;
        }
    }
    const QFResult<QByteArray> status = peer.readFile("status");
    if (!status) {
        return status.error();
    }
    const QFResult<qint64> tracer = QFProcfsText::tracerPid(status.value());
    if (!tracer) {
        return tracer.error();
    }
    if (tracer.value() != 0) {
        QFLog::notice(kSubsystem, QStringLiteral("client pid %1 is traced by pid %2")
                                      .arg(peer.credentials().pid)
                                      .arg(tracer.value()));
        return false;
    }
    // A dumpable client can be taken over by any process of its user (ptrace, /proc/<pid>/mem,
    // pidfd_getfd of its channel); root's own entries are root's whatever the state.
    const QFResult<uid_t> owner = peer.procEntriesOwner();
    if (!owner) {
        return owner.error();
    }
    if (owner.value() != 0) {
        QFLog::notice(kSubsystem,
                      QStringLiteral("client pid %1 is dumpable").arg(peer.credentials().pid));
        return false;
    }
    return true;
}

/// The program's signature, checked cheapest first: the signature file (read without blocking,
/// only a regular one), then the sealed size and the size cap, and only then the program's bytes.
/// A copy grown to make the helper hash for long costs it nothing.
QFResult<QFVerifiedCode> verifiedSignature(int programFd, const struct stat& programStatus,
                                           const QString& programPath, const QFCodeAnchor& anchor,
                                           QFProgramDigestCache& digests, std::stop_token stop) {
    if (!S_ISREG(programStatus.st_mode) || programStatus.st_size > QFPeerCode::kMaxProgramSize) {
        return QFError{QStringLiteral("codesign"), EFBIG,
                       QStringLiteral("verify code signature of %1: not a regular file of at most "
                                      "%2 bytes")
                           .arg(programPath)
                           .arg(QFPeerCode::kMaxProgramSize)};
    }
    QFResult<QFVerifiedCode> signature =
        QFCodeSignature::verifyProgramSignature(programPath, anchor);
    if (!signature) {
        return signature;
    }
    if (const QFStatus size = QFCodeSignature::checkMainExecutableSize(
            signature.value(), programStatus.st_size, true, programPath);
        size.failed()) {
        return size.error();
    }
    // The signature lies beside the path; the hash is taken of the open file that runs.
    const QFResult<QByteArray> digest = digests.sha256(programFd, std::move(stop));
    if (!digest) {
        return digest.error();
    }
    if (const QFStatus matched = QFCodeSignature::checkMainExecutableDigest(
            signature.value(), digest.value(), programPath);
        matched.failed()) {
        return matched.error();
    }
    return signature;
}

} // namespace

const QStringList QFPeerCode::kAnonymousCodeEntitlements = {
    QStringLiteral("com.apple.security.cs.allow-jit"),
    QStringLiteral("com.apple.security.cs.allow-unsigned-executable-memory"),
};

QFPeerCode::QFPeerCode(QFResult<QFVerifiedCode> signature, QFResult<quint32> status,
                       QFPeerProcess::FileIdentity program)
    : m_signature(std::move(signature)), m_status(std::move(status)), m_program(program) {}

QFPeerCode QFPeerCode::inspect(const QFPeerProcess& peer, const QFCodeAnchor& anchor,
                               QFProgramDigestCache& digests, const Admissible& admissible,
                               std::stop_token stop) {
    const auto failed = [](const QFError& error) {
        return QFPeerCode(error, error, QFPeerProcess::FileIdentity{});
    };
    QFResult<QString> programPath = peer.readLink("exe");
    if (!programPath) {
        return failed(programPath.error());
    }
    QFResult<QFFileDescriptor> program = peer.openFile("exe");
    if (!program) {
        return failed(program.error());
    }
    struct stat programStatus {};
    if (::fstat(program.value().get(), &programStatus) != 0) {
        return failed(QFError::fromErrno(errno, QStringLiteral("stat ") + programPath.value()));
    }
    const QFPeerProcess::FileIdentity identity = identityOf(programStatus);
    QFResult<QFVerifiedCode> signature = verifiedSignature(
        program.value().get(), programStatus, programPath.value(), anchor, digests, stop);
    if (!signature || !admissible(signature.value())) {
        // Refused on its signature whatever else it shows: the process is not looked at.
        return QFPeerCode(std::move(signature),
                          QFError{QStringLiteral("codesign"), EPERM,
                                  QStringLiteral("not judged: no admissible signature")},
                          identity);
    }
    if (stop.stop_requested()) {
        return QFPeerCode(std::move(signature), stopped(), identity);
    }
    // The cheap looks at the running process first, the walk over its mappings last.
    const QFResult<bool> runtime = runtimeIsHardened(peer);
    if (!runtime) {
        return QFPeerCode(std::move(signature), runtime.error(), identity);
    }
    quint32 bits = kStatusValid | (runtime.value() ? kRuntime : 0);
    if (!runtime.value()) {
        return QFPeerCode(std::move(signature), bits, identity);
    }
    const QFResult<bool> libraries =
        librariesAreValid(peer, identity, programPath.value(), signature.value(), stop);
    if (!libraries) {
        return QFPeerCode(std::move(signature), libraries.error(), identity);
    }
    bits |= libraries.value() ? kLibraryValidation : 0;
    return QFPeerCode(std::move(signature), bits, identity);
}
