/** @brief pathmoor-codesign: makes development identities, signs and verifies code. */

#include "framework/codesign/QFCodeSignature.h"
#include "framework/codesign/QFCodeSigner.h"
#include "framework/codesign/certificates/QFCodeAnchor.h"
#include "framework/codesign/requirements/QFCodeRequirement.h"
#include "framework/core/QFFileDescriptor.h"
#include "framework/core/propertylists/QFPropertyList.h"
#include "tools/codesign/DevelopmentIdentity.h"

#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>

namespace {

// Scripts can tell the outcomes apart: 1 is a failed operation, including a signature that does
// not verify, 2 a bad command line or a requirement that does not parse, and 3 a valid signature
// that misses the requirement.
constexpr int kExitInvalid = 1;
constexpr int kExitUsage = 2;
constexpr int kExitRequirementNotMet = 3;

const char* const kUsage =
    "usage:\n"
    "  pathmoor-codesign create-identity --output DIR [--team TEAM]\n"
    "  pathmoor-codesign sign (--identity DIR | --key KEY.pem --chain CHAIN.pem)\n"
    "      --identifier ID [--version V] [--info INFO.plist] [--entitlements ENT.plist]\n"
    "      [--output FILE.sig] PATH\n"
    "    PATH a folder: the signature goes inside it, at _CodeSignature/CodeSignature.sig;\n"
    "    PATH a file: the signature goes to --output, else to PATH.sig\n"
    "  pathmoor-codesign verify --anchor ANCHOR.pem [--requirement TEXT]\n"
    "      [--signature FILE.sig] PATH\n"
    "    prints the signed manifest\n";

// Messages go to stderr, which keeps stdout clear for the manifest that verify prints.
void printError(const QString& text) {
    std::fprintf(stderr, "pathmoor-codesign: %s\n", text.toLocal8Bit().constData());
}

int usage() {
    std::fputs(kUsage, stderr);
    return kExitUsage;
}

/// "--name value" options followed by exactly one operand (or none when `operands` is 0).
struct Arguments {
    QMap<QString, QString> options;
    QStringList operands;

    // Splits the words without judging how many operands there are; each command checks that
    // itself. For example, "--output a.sig tool" gives the option output = "a.sig" and the operand
    // "tool". A null result means the error has already been printed.
    static std::optional<Arguments> parse(const QStringList& words, const QStringList& known) {
        Arguments parsed;
        for (qsizetype i = 0; i < words.size(); ++i) {
            const QString& word = words[i];
            if (!word.startsWith(QStringLiteral("--"))) {
                parsed.operands.append(word);
                continue;
            }
            const QString name = word.mid(2);
            // An option that is the last word has no value to take, and is refused like an unknown
            // one.
            if (!known.contains(name) || i + 1 >= words.size()) {
                printError(QStringLiteral("unknown option or missing value: ") + word);
                return std::nullopt;
            }
            // The next word is taken as the value whatever it looks like, even if it starts with
            // "--", and the index moves past it. When an option is repeated, the last value wins.
            parsed.options.insert(name, words[++i]);
        }
        return parsed;
    }
};

QFResult<QVariantMap> readDictionary(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return QFError{QStringLiteral("codesign"), 0,
                       QStringLiteral("open ") + path + QStringLiteral(": ") + file.errorString()};
    }
    auto parsed = QFPropertyList::parse(file.readAll());
    if (!parsed) {
        return parsed.error();
    }
    // Checked explicitly because toMap() turns other types into an empty map, and the caller would
    // then sign empty data instead of reporting the wrong file.
    if (parsed.value().metaType().id() != QMetaType::QVariantMap) {
        return QFError{QStringLiteral("codesign"), 0, path + QStringLiteral(": not a dictionary")};
    }
    return parsed.value().toMap();
}

int createIdentity(const QStringList& words) {
    const auto arguments =
        Arguments::parse(words, {QStringLiteral("output"), QStringLiteral("team")});
    if (!arguments || !arguments->operands.isEmpty() ||
        !arguments->options.contains(QStringLiteral("output"))) {
        return usage();
    }
    DevelopmentIdentityOptions options;
    // Without --team the struct's own default stays, so it is defined in one place.
    options.team = arguments->options.value(QStringLiteral("team"), options.team);
    const QString folder = arguments->options.value(QStringLiteral("output"));
    if (const QFStatus status = DevelopmentIdentity::create(folder, options); status.failed()) {
        printError(status.error().message);
        return kExitInvalid;
    }
    std::printf("made a development code-signing identity in %s (anchor: %s)\n",
                folder.toLocal8Bit().constData(),
                DevelopmentIdentity::anchorPath(folder).toLocal8Bit().constData());
    return 0;
}

// Fills in what the command line says about the code; the signer receives this manifest together
// with the path and identity. A property list that cannot be read stops the signing instead of
// being left out.
QFResult<QFCodeManifest> manifestTemplate(const Arguments& arguments) {
    QFCodeManifest manifest;
    manifest.identifier = arguments.options.value(QStringLiteral("identifier"));
    if (arguments.options.contains(QStringLiteral("info"))) {
        auto info = readDictionary(arguments.options.value(QStringLiteral("info")));
        if (!info) {
            return info.error();
        }
        manifest.info = std::move(info).value();
    }
    // Comes after --info because that assignment replaces the whole map. Set in this order,
    // --version overrides a version from the property list and also works without one. It is
    // stored as text.
    if (arguments.options.contains(QStringLiteral("version"))) {
        manifest.info.insert(QString::fromLatin1(QFCodeManifest::kBundleVersionKey),
                             arguments.options.value(QStringLiteral("version")));
    }
    if (arguments.options.contains(QStringLiteral("entitlements"))) {
        auto entitlements = readDictionary(arguments.options.value(QStringLiteral("entitlements")));
        if (!entitlements) {
            return entitlements.error();
        }
        manifest.entitlements = std::move(entitlements).value();
    }
    return manifest;
}

int sign(const QStringList& words) {
    const auto arguments = Arguments::parse(
        words, {QStringLiteral("identity"), QStringLiteral("key"), QStringLiteral("chain"),
                QStringLiteral("identifier"), QStringLiteral("version"), QStringLiteral("info"),
                QStringLiteral("entitlements"), QStringLiteral("output")});
    if (!arguments || arguments->operands.size() != 1 ||
        !arguments->options.contains(QStringLiteral("identifier"))) {
        return usage();
    }
    const QString identityFolder = arguments->options.value(QStringLiteral("identity"));
    // --key and --chain each take the place of one file of the identity folder, so one can be
    // overridden while the other still comes from there.
    const QString keyPath = arguments->options.value(
        QStringLiteral("key"), DevelopmentIdentity::signingKeyPath(identityFolder));
    const QString chainPath = arguments->options.value(
        QStringLiteral("chain"), DevelopmentIdentity::signingChainPath(identityFolder));
    // Without a folder the default paths above mean nothing, so both files must be named. This is
    // checked before either path is opened. An empty --identity counts as none.
    if (identityFolder.isEmpty() && (!arguments->options.contains(QStringLiteral("key")) ||
                                     !arguments->options.contains(QStringLiteral("chain")))) {
        return usage();
    }
    auto identity = QFSigningIdentity::fromFiles(keyPath, chainPath);
    if (!identity) {
        printError(identity.error().message);
        return kExitInvalid;
    }
    auto manifest = manifestTemplate(*arguments);
    if (!manifest) {
        printError(manifest.error().message);
        return kExitInvalid;
    }
    const QString path = arguments->operands.front();
    const QFileInfo target(path);
    QFStatus signedStatus;
    // A symbolic link to a folder is not signed as a bundle; it goes on to the file cases below.
    if (target.isDir() && !target.isSymLink()) {
        // A bundle keeps its signature inside itself, so a separate output place is refused as a
        // usage error.
        if (arguments->options.contains(QStringLiteral("output"))) {
            return usage();
        }
        signedStatus =
            QFCodeSigner::signBundle(path, std::move(manifest).value(), identity.value());
    } else if (arguments->options.contains(QStringLiteral("output"))) {
        // Here the signature comes back as data and is written to the chosen path. If signing
        // failed, its error is carried into the common status so that one check below handles all
        // three cases.
        auto signature =
            QFCodeSigner::signFile(path, std::move(manifest).value(), identity.value());
        signedStatus =
            signature ? QFCodeSigner::writeAtomically(
                            arguments->options.value(QStringLiteral("output")), signature.value())
                      : QFStatus(signature.error());
    } else {
        signedStatus =
            QFCodeSigner::signProgram(path, std::move(manifest).value(), identity.value());
    }
    if (signedStatus.failed()) {
        printError(signedStatus.error().message);
        return kExitInvalid;
    }
    return 0;
}

// Picks the check by the kind of target, with the same folder test as sign(): a bundle holds its
// own signature, a file may come with a detached one, and otherwise the program check looks for
// the signature itself.
QFResult<QFVerifiedCode> verifyPath(const QString& path, const QString& signaturePath,
                                    const QFCodeAnchor& anchor) {
    const QFileInfo target(path);
    if (target.isDir() && !target.isSymLink()) {
        return QFCodeSignature::verifyBundle(path, anchor);
    }
    if (!signaturePath.isEmpty()) {
        auto signature = QFCodeSignature::readSignatureFile(signaturePath);
        if (!signature) {
            return signature.error();
        }
        return QFCodeSignature::verifyFile(path, signature.value(), anchor);
    }
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. The verifier
    // is handed the open descriptor, which stays with the same file even if the path is replaced
    // meanwhile.
    QFFileDescriptor program(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!program.isValid()) {
        return QFError::fromErrno(errno, QStringLiteral("open ") + path);
    }
    return QFCodeSignature::verifyProgram(program.get(), path, anchor);
}

int verify(const QStringList& words) {
    const auto arguments =
        Arguments::parse(words, {QStringLiteral("anchor"), QStringLiteral("requirement"),
                                 QStringLiteral("signature")});
    if (!arguments || arguments->operands.size() != 1 ||
        !arguments->options.contains(QStringLiteral("anchor"))) {
        return usage();
    }
    // Parsed before any file is opened, so a malformed requirement ends with the usage code
    // whatever the state of the target.
    std::optional<QFCodeRequirement> requirement;
    if (arguments->options.contains(QStringLiteral("requirement"))) {
        auto parsed =
            QFCodeRequirement::parse(arguments->options.value(QStringLiteral("requirement")));
        if (!parsed) {
            printError(parsed.error().message);
            return kExitUsage;
        }
        requirement = std::move(parsed).value();
    }
    auto anchor = QFCodeAnchor::fromFile(arguments->options.value(QStringLiteral("anchor")));
    if (!anchor) {
        printError(anchor.error().message);
        return kExitInvalid;
    }
    // A missing --signature gives an empty string here, which verifyPath() takes as no detached
    // signature.
    auto verified =
        verifyPath(arguments->operands.front(),
                   arguments->options.value(QStringLiteral("signature")), anchor.value());
    if (!verified) {
        printError(verified.error().message);
        return kExitInvalid;
    }
    // Printed before the requirement is judged, so the manifest of validly signed code is shown
    // even when the exit code will be 3. It is written by size, not as a zero-terminated string.
    auto manifest = verified.value().manifest.toPropertyList();
    if (manifest) {
        std::fwrite(manifest.value().constData(), 1, size_t(manifest.value().size()), stdout);
    }
    // Reached only after the signature has verified, so the requirement is tested against signed
    // facts and not against claims from an unchecked file.
    if (requirement && !requirement->isSatisfiedBy(verified.value())) {
        printError(QStringLiteral("valid signature, but the requirement is not met"));
        return kExitRequirementNotMet;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // The program's own name is skipped. Words are decoded from the local encoding, as
    // printError() encodes them back for the terminal.
    QStringList words;
    for (int i = 1; i < argc; ++i) {
        words.append(QString::fromLocal8Bit(argv[i]));
    }
    if (words.isEmpty()) {
        return usage();
    }
    // Takes the command off the list, so that each command's parser sees just its own options and
    // operands.
    const QString command = words.takeFirst();
    if (command == QStringLiteral("create-identity")) {
        return createIdentity(words);
    }
    if (command == QStringLiteral("sign")) {
        return sign(words);
    }
    if (command == QStringLiteral("verify")) {
        return verify(words);
    }
    // An unknown command ends like an empty command line, with the usage text and exit code 2.
    return usage();
}
