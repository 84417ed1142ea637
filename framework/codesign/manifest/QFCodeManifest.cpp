/*
 * Converts a code manifest to and from its XML property list. Writing validates the structure
 * first and then builds a dictionary; reading checks the type of every top-level field, converts
 * the seal entry by entry and validates the finished structure. Both directions share one set of
 * rules, so the writer refuses what the reader would refuse on those points. The optional main
 * executable fields are left out when unset and come back as the same unset values.
 */
#include "framework/codesign/manifest/QFCodeManifest.h"

#include "framework/core/propertylists/QFPropertyList.h"

namespace {

const QString kFormatKey = QStringLiteral("CodeSignatureFormat");
const QString kIdentifierKey = QStringLiteral("Identifier");
const QString kTeamKey = QStringLiteral("TeamIdentifier");
const QString kInfoKey = QStringLiteral("Info");
const QString kEntitlementsKey = QStringLiteral("Entitlements");
const QString kMainExecutableKey = QStringLiteral("MainExecutable");
const QString kMainExecutableSizeKey = QStringLiteral("MainExecutableSize");
const QString kSealKey = QStringLiteral("Seal");
const QString kDigestKey = QStringLiteral("SHA256");
const QString kLinkKey = QStringLiteral("SymbolicLink");
constexpr int kDigestSize = 32;

QFError manifestError(const QString& what) {
    return QFError{QStringLiteral("codesign"), 0, QStringLiteral("code manifest: ") + what};
}

// Compares the stored type itself and converts nothing: the string "1" does not pass as a number,
// and the invalid variant of a missing key matches none of the types asked for here.
bool isKind(const QVariant& value, QMetaType::Type type) {
    return value.metaType().id() == type;
}

// Checks the rules that hold between fields as well as those of single fields. The first broken
// rule decides the error text.
QFStatus validate(const QFCodeManifest& manifest) {
    if (manifest.identifier.isEmpty()) {
        return manifestError(QStringLiteral("no identifier"));
    }
    if (!isKind(manifest.info.value(QString::fromLatin1(QFCodeManifest::kBundleVersionKey)),
                QMetaType::QString)) {
        return manifestError(QStringLiteral("no CFBundleVersion string in the info dictionary"));
    }
    if (manifest.seal.size() > QFCodeSeal::kMaxSealedItems) {
        return manifestError(
            QStringLiteral("more than %1 sealed items").arg(QFCodeSeal::kMaxSealedItems));
    }
    for (auto it = manifest.seal.cbegin(); it != manifest.seal.cend(); ++it) {
        if (!QFCodeSeal::isValidRelativePath(it.key())) {
            return manifestError(QStringLiteral("invalid sealed path \"%1\"").arg(it.key()));
        }
        // The digest must be empty for a link and the link text empty for a file, so an item can
        // never state both. A file with a 20-byte digest fails here, since 32 are needed.
        const bool fileOk = it->kind == QFSealedItem::Kind::File &&
                            it->sha256.size() == kDigestSize && it->linkTarget.isEmpty();
        const bool linkOk = it->kind == QFSealedItem::Kind::SymbolicLink && it->sha256.isEmpty();
        if (!fileOk && !linkOk) {
            return manifestError(QStringLiteral("invalid seal of \"%1\"").arg(it.key()));
        }
    }
    if (!manifest.mainExecutable.isEmpty()) {
        // The name must be a key of the seal, because the digest of the main executable is kept
        // only there. An item that is a link is refused too.
        const auto main = manifest.seal.constFind(manifest.mainExecutable);
        if (main == manifest.seal.cend() || main->kind != QFSealedItem::Kind::File) {
            return manifestError(QStringLiteral("main executable is not a sealed file"));
        }
    }
    // -1 means not stated. With a main executable any size from 0 up is accepted; without one,
    // only -1 is, so a size of 10 and no name fails, as does -2 in either case.
    if (manifest.mainExecutableSize < -1 ||
        (manifest.mainExecutableSize >= 0 && manifest.mainExecutable.isEmpty())) {
        return manifestError(QStringLiteral("invalid main executable size"));
    }
    return {};
}

// Rebuilds one item from its dictionary. The path serves only the error texts; it and the digest
// length are checked later by validate.
QFResult<QFSealedItem> sealedItemFromVariant(const QString& path, const QVariant& value) {
    if (!isKind(value, QMetaType::QVariantMap)) {
        return manifestError(QStringLiteral("seal of \"%1\" is not a dictionary").arg(path));
    }
    const QVariantMap entry = value.toMap();
    // Exactly one key is required, so an entry with both a digest and a link, or with an extra
    // key, matches neither branch and ends in the error below.
    if (entry.size() == 1 && isKind(entry.value(kDigestKey), QMetaType::QByteArray)) {
        return QFSealedItem::file(entry.value(kDigestKey).toByteArray());
    }
    if (entry.size() == 1 && isKind(entry.value(kLinkKey), QMetaType::QString)) {
        return QFSealedItem::link(entry.value(kLinkKey).toString());
    }
    return manifestError(QStringLiteral("seal of \"%1\" is neither a digest nor a link").arg(path));
}

} // namespace

QString QFCodeManifest::bundleVersion() const {
    const QVariant value = info.value(QString::fromLatin1(kBundleVersionKey));
    return isKind(value, QMetaType::QString) ? value.toString() : QString();
}

// Produces the bytes to be signed. Nothing is serialized unless validation passes.
QFResult<QByteArray> QFCodeManifest::toPropertyList() const {
    if (const QFStatus status = validate(*this); status.failed()) {
        return status.error();
    }
    QVariantMap sealMap;
    for (auto it = seal.cbegin(); it != seal.cend(); ++it) {
        sealMap.insert(it.key(), it->kind == QFSealedItem::Kind::File
                                     ? QVariantMap{{kDigestKey, it->sha256}}
                                     : QVariantMap{{kLinkKey, it->linkTarget}});
    }
    QVariantMap root{{kFormatKey, qlonglong(kFormat)},
                     {kIdentifierKey, identifier},
                     {kTeamKey, team},
                     {kInfoKey, info},
                     {kEntitlementsKey, entitlements},
                     {kSealKey, sealMap}};
    if (!mainExecutable.isEmpty()) {
        root.insert(kMainExecutableKey, mainExecutable);
    }
    // Zero is a stated size and is written; only the negative marker is left out.
    if (mainExecutableSize >= 0) {
        root.insert(kMainExecutableSizeKey, qlonglong(mainExecutableSize));
    }
    return QFPropertyList::serialize(root, QFPropertyList::Format::XML);
}

QFResult<QFCodeManifest> QFCodeManifest::fromPropertyList(const QByteArray& data) {
    auto parsed = QFPropertyList::parse(data, QFPropertyList::Format::XML);
    if (!parsed) {
        return manifestError(parsed.error().message);
    }
    if (!isKind(parsed.value(), QMetaType::QVariantMap)) {
        return manifestError(QStringLiteral("not a dictionary"));
    }
    const QVariantMap root = parsed.value().toMap();
    const QVariant format = root.value(kFormatKey);
    // The exact type matters: toPropertyList writes a qlonglong, and a format given as the string
    // "1" is refused.
    if (!isKind(format, QMetaType::LongLong) || format.toLongLong() != kFormat) {
        return manifestError(QStringLiteral("unknown format"));
    }
    const QVariant identifier = root.value(kIdentifierKey);
    const QVariant team = root.value(kTeamKey);
    const QVariant info = root.value(kInfoKey);
    const QVariant entitlements = root.value(kEntitlementsKey);
    const QVariant seal = root.value(kSealKey);
    // The defaults have the types tested below, so a missing optional key passes while a present
    // one of the wrong type fails. The required keys above have no default, so their absence fails
    // that same test.
    const QVariant mainExecutable = root.value(kMainExecutableKey, QString());
    const QVariant mainExecutableSize = root.value(kMainExecutableSizeKey, qlonglong(-1));
    if (!isKind(identifier, QMetaType::QString) || !isKind(team, QMetaType::QString) ||
        !isKind(info, QMetaType::QVariantMap) || !isKind(entitlements, QMetaType::QVariantMap) ||
        !isKind(seal, QMetaType::QVariantMap) || !isKind(mainExecutable, QMetaType::QString) ||
        !isKind(mainExecutableSize, QMetaType::LongLong)) {
        return manifestError(QStringLiteral("missing or mistyped field"));
    }
    const QVariantMap sealMap = seal.toMap();
    // Checked before any item is converted, so an oversized seal is refused without building it.
    if (sealMap.size() > QFCodeSeal::kMaxSealedItems) {
        return manifestError(
            QStringLiteral("more than %1 sealed items").arg(QFCodeSeal::kMaxSealedItems));
    }
    // The values follow the declaration order of the struct's fields. The empty braces are the
    // seal, filled by the loop below; reordering the fields means reordering this list.
    QFCodeManifest manifest{identifier.toString(),          team.toString(),           info.toMap(),
                            entitlements.toMap(),           mainExecutable.toString(), {},
                            mainExecutableSize.toLongLong()};
    for (auto it = sealMap.cbegin(); it != sealMap.cend(); ++it) {
        auto item = sealedItemFromVariant(it.key(), it.value());
        if (!item) {
            return item.error();
        }
        manifest.seal.insert(it.key(), std::move(item).value());
    }
    if (const QFStatus status = validate(manifest); status.failed()) {
        return status.error();
    }
    return manifest;
}
