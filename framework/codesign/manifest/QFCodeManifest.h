/** @brief What a code signature states: identifier, team, bundle information, entitlements, seal.
 */
#pragma once

#include "framework/codesign/manifest/QFCodeSeal.h"
#include "framework/core/QFError.h"

#include <QByteArray>
#include <QString>
#include <QVariantMap>

/// The signed statement about a piece of code. Its bytes (an XML property list) are what the
/// detached signature covers; they are parsed only after the signature over them checked out, and
/// even then every field is validated, because a signer's tool is outside input too.
///
/// Property list: {"CodeSignatureFormat": 1, "Identifier": string, "TeamIdentifier": string,
/// "Info": dictionary with a "CFBundleVersion" string, "Entitlements": dictionary,
/// "MainExecutable": string (programs and single files), "MainExecutableSize": integer (with a main
/// executable), "Seal": {relative path: {"SHA256": 32 bytes} or {"SymbolicLink": destination
/// text}}}.
/// A value type; thread contract: like any value.
struct QFCodeManifest {
    QString identifier;       ///< e.g. "com.ostrelle.OstrellePathmoor"; never empty
    QString team;             ///< the signing leaf's subject OU
    QVariantMap info;         ///< bundle information; holds at least "CFBundleVersion"
    QVariantMap entitlements; ///< may be empty
    QString mainExecutable;   ///< relative path in `seal` of the program or single file; empty
                              ///< for a folder
    QFCodeSeal::Items seal;
    /// The main executable's size in bytes, or -1 when the signature does not state it. Checked
    /// before the main executable is hashed, so a file of another size costs no hashing.
    qint64 mainExecutableSize = -1;

    static constexpr int kFormat = 1;
    static constexpr const char* kBundleVersionKey = "CFBundleVersion";

    /// "CFBundleVersion" of `info` when it is a string, else an empty string.
    QString bundleVersion() const;

    /// The bytes to sign; fails when a field is invalid (see `fromPropertyList`).
    QFResult<QByteArray> toPropertyList() const;
    /// Parses and validates: known format, non-empty identifier, a "CFBundleVersion" string, valid
    /// relative paths, at most QFCodeSeal::kMaxSealedItems items, digests of 32 bytes, a main
    /// executable (when named) sealed as a file.
    static QFResult<QFCodeManifest> fromPropertyList(const QByteArray& data);
};
