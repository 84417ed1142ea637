/** @brief Signs code on disk: seals a program, a file or a folder and writes its signature. */
#pragma once

#include "framework/codesign/certificates/QFSigningIdentity.h"
#include "framework/codesign/manifest/QFCodeManifest.h"
#include "framework/core/QFError.h"

#include <QByteArray>
#include <QString>

#include <optional>

/// Each operation takes the manifest's identifier, info and entitlements from `manifest`, seals
/// the content itself, and sets the team to the signing leaf's subject OU. Used by the signing
/// tool and by tests. Thread-safe: pure functions over the file system.
class QFCodeSigner {
public:
    /// The detached signature of the regular file at `path`, sealed as its main executable under
    /// its file name.
    static QFResult<QByteArray> signFile(const QString& path, QFCodeManifest manifest,
                                         const QFSigningIdentity& identity);
    /// signFile, written atomically to "<path>.sig".
    static QFStatus signProgram(const QString& path, QFCodeManifest manifest,
                                const QFSigningIdentity& identity);
    /// Seals everything below `folder` and writes the signature inside it (replacing an old one).
    static QFStatus signBundle(const QString& folder, QFCodeManifest manifest,
                               const QFSigningIdentity& identity);
    /// Writes `data` to `path` through a temporary file and a rename.
    static QFStatus writeAtomically(const QString& path, const QByteArray& data);
};
