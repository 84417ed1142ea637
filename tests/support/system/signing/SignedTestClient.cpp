/*
 * Produces one copy of a program in the state the struct's fields describe. The steps run in a
 * fixed order: copy and set the mode, sign, alter a byte, then change group and mode. Altering has
 * to follow signing, or the signature would cover the altered byte. A failed step that is checked
 * returns its error at once and leaves the copy in the folder.
 */
#include "tests/support/system/signing/SignedTestClient.h"

#include "framework/codesign/QFCodeSigner.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

QFResult<QString> SignedTestClient::make(const QString& program, const QString& folder,
                                         const QString& name,
                                         const QFSigningIdentity& identity) const {
    const QString path = QDir(folder).filePath(name);
    // QFile::copy refuses to overwrite, so a copy from an earlier call is removed first.
    QFile::remove(path);
    if (!QFile::copy(program, path) ||
        !QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                         QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                         QFile::ExeOther)) {
        return QFError{QStringLiteral("test"), EIO, QStringLiteral("copy ") + program};
    }
    if (signature) {
        QFCodeManifest manifest;
        manifest.identifier = identifier;
        manifest.info = {{QStringLiteral("CFBundleVersion"), version}};
        manifest.entitlements = entitlements;
        if (const QFStatus status = QFCodeSigner::signProgram(path, manifest, identity);
            status.failed()) {
            return status.error();
        }
    }
    if (tamper) {
        // A byte of a text the program only prints: it still runs, but no longer matches its seal.
        QFile file(path);
        // ReadWrite keeps the existing bytes, which are read whole and written back from the start
        // at the same length.
        if (!file.open(QIODevice::ReadWrite)) {
            return QFError{QStringLiteral("test"), EIO, QStringLiteral("open ") + path};
        }
        QByteArray bytes = file.readAll();
        const qsizetype at = bytes.indexOf("tamper-marker");
        if (at < 0) {
            return QFError{QStringLiteral("test"), EINVAL, QStringLiteral("no marker in ") + path};
        }
        // Only the first marker found changes, from "tamper-marker" to "Tamper-marker".
        bytes[at] = 'T';
        file.seek(0);
        file.write(bytes);
    }
    if (setGroupID) {
        const QByteArray encoded = QFile::encodeName(path);
        // The mode after the owner: a change of owner clears the set-group-ID bit.
        if (::chown(encoded.constData(), 0, *setGroupID) != 0 ||
            ::chmod(encoded.constData(), 02755) != 0) {
            return QFError::fromErrno(errno, QStringLiteral("make set-group-ID ") + path);
        }
    }
    return path;
}
