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

/// A file sealed by the manifest under its path relative to the program's folder, with the
/// sealed content.
bool isSealedBeside(int fd, const QByteArray& mappedPath, const QString& programPath,
                    const QFVerifiedCode& code) {
    const QString relative =
        QFileInfo(programPath).absoluteDir().relativeFilePath(QString::fromLocal8Bit(mappedPath));
    const auto sealed = code.manifest.seal.constFind(relative);
    if (!QFCodeSeal::isValidRelativePath(relative) || sealed == code.manifest.seal.constEnd() ||
        sealed->kind != QFSealedItem::Kind::File) {
        return false;
    }
    const QFResult<QByteArray> digest = QFCodeSeal::sha256OfDescriptor(fd);
    return digest && digest.value() == sealed->sha256;
}

/// Library validation over every file-backed executable mapping; an error when the process
/// could not be read.
QFResult<bool> librariesAreValid(const QFPeerProcess& peer, QFPeerProcess::FileIdentity program,
                                 const QString& programPath, const QFVerifiedCode* code) {
    const QFResult<QByteArray> maps = peer.readFile("maps");
    if (!maps) {
        return maps.error();
    }
    const auto mappings = QFProcfsText::executableMappings(maps.value());
    if (!mappings) {
        return mappings.error();
    }
    for (const QFProcfsText::ExecutableMapping& mapping : mappings.value()) {
        if (!mapping.fileBacked) {
            continue;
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
            (code && isSealedBeside(file.value().get(), mapping.path, programPath, *code))) {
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
    return true;
}

} // namespace

QFPeerCode::QFPeerCode(QFResult<QFVerifiedCode> signature, QFResult<quint32> status,
                       QFPeerProcess::FileIdentity program)
    : m_signature(std::move(signature)), m_status(std::move(status)), m_program(program) {}

QFPeerCode QFPeerCode::inspect(const QFPeerProcess& peer, const QFCodeAnchor& anchor,
                               QFProgramDigestCache& digests) {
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

    // The signature lies beside the path; the hash is taken of the open file that runs.
    const QFResult<QByteArray> digest = digests.sha256(program.value().get());
    if (!digest) {
        return failed(digest.error());
    }
    QFResult<QFVerifiedCode> signature =
        QFCodeSignature::verifyProgramDigest(digest.value(), programPath.value(), anchor);
    quint32 bits = signature ? kStatusValid : 0;

    const QFResult<bool> libraries = librariesAreValid(peer, identity, programPath.value(),
                                                       signature ? &signature.value() : nullptr);
    if (!libraries) {
        return QFPeerCode(std::move(signature), libraries.error(), identity);
    }
    bits |= libraries.value() ? kLibraryValidation : 0;
    const QFResult<bool> runtime = runtimeIsHardened(peer);
    if (!runtime) {
        return QFPeerCode(std::move(signature), runtime.error(), identity);
    }
    bits |= runtime.value() ? kRuntime : 0;
    return QFPeerCode(std::move(signature), bits, identity);
}
