/*
 * Signs programs, folders and single files in a temporary folder and checks what verification
 * accepts and refuses. Content is signed through QFCodeSigner and verified through QFCodeSignature
 * against the anchor of one identity shared by the suite; a test then alters the content, the
 * signature or the anchor and expects a refusal. Some tests put a signature file in place by hand,
 * to reach checks that come before any cryptography. Where several checks could refuse the same
 * input, the error message is compared too, since it tells which one did.
 */
#include "framework/codesign/QFCodeSignature.h"

#include "framework/codesign/QFCodeSigner.h"
#include "framework/core/QFFileDescriptor.h"
#include "tests/support/system/signing/TestSigningIdentity.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

namespace {

// Sets only the fields that signing cannot work out from the content. The team, main executable
// and seal stay empty here and are filled in by QFCodeSigner; a test that calls
// QFCodeSignature::sign() directly must set them itself.
QFCodeManifest manifestTemplate(const QString& identifier = QStringLiteral("com.example.tool"),
                                const QString& version = QStringLiteral("1301")) {
    QFCodeManifest manifest;
    manifest.identifier = identifier;
    manifest.info = {{QStringLiteral("CFBundleVersion"), version}};
    manifest.entitlements = {{QStringLiteral("com.example.entitled"), true}};
    return manifest;
}

// Creates missing parent folders and replaces the whole content, so shorter data leaves no tail of
// the old. It returns void because the ASSERT macros leave the function with a plain return.
void writeFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(data), data.size());
}

// Flips the lowest bit of the first byte, so "program bytes" becomes "qrogram bytes". The length
// stays the same, which means a size check alone cannot notice the change. The file must not be
// empty.
void flipFirstByte(const QString& path) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray data = file.readAll();
    data[0] = char(data[0] ^ 0x01);
    // readAll() left the position at the end; without the seek the data would be appended instead
    // of written over.
    ASSERT_TRUE(file.seek(0));
    ASSERT_EQ(file.write(data), data.size());
}

QFFileDescriptor openReadOnly(const QString& path) {
    return QFFileDescriptor(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
}

// One identity for the whole suite: making keys is the slow part.
class QFCodeSignatureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_identity = std::make_unique<TestSigningIdentity>(); }
    static void TearDownTestSuite() { s_identity.reset(); }
    void SetUp() override {
        // The identity reports failure through error(). A failed assertion here keeps the test
        // body from running with unusable keys.
        ASSERT_TRUE(s_identity->error().isEmpty()) << qPrintable(s_identity->error());
    }

    // Opens the path afresh on each call, so it judges what the path holds now. Tests that need an
    // older descriptor or another anchor call QFCodeSignature directly.
    QFResult<QFVerifiedCode> verifyProgram(const QString& path) {
        const QFFileDescriptor program = openReadOnly(path);
        return QFCodeSignature::verifyProgram(program.get(), path, s_identity->anchor());
    }
    // Lays out three files and one link, the four entries the seal is later expected to hold. The
    // link's target is relative to Contents, so it leads to Contents/MacOS/tool. The bundle's name
    // is fixed, so a caller that wants a second one must remove the first.
    QString makeBundle() {
        const QString bundle = folder.filePath(QStringLiteral("Tool.app"));
        writeFile(bundle + QStringLiteral("/Contents/Info.plist"), "<plist/>");
        writeFile(bundle + QStringLiteral("/Contents/MacOS/tool"), "program bytes");
        writeFile(bundle + QStringLiteral("/Contents/Resources/a/b/deep.txt"), "deep");
        QFile::link(QStringLiteral("MacOS/tool"), bundle + QStringLiteral("/Contents/current"));
        return bundle;
    }

    static inline std::unique_ptr<TestSigningIdentity> s_identity;
    // GoogleTest builds a new fixture object for each test, so every test starts with an empty
    // folder, which is deleted with the object.
    QTemporaryDir folder;
};

TEST_F(QFCodeSignatureTest, ASignedProgramVerifiesWithItsManifestAndChain) {
    const QString program = folder.filePath(QStringLiteral("tool"));
    // 100003 bytes is an odd length, so reading it in blocks of any even size ends with a partial
    // block that must be hashed too.
    writeFile(program, QByteArray(100000, 'x') + "end");
    ASSERT_TRUE(
        QFCodeSigner::signProgram(program, manifestTemplate(), s_identity->signingIdentity()).ok());
    EXPECT_TRUE(QFileInfo::exists(program + QStringLiteral(".sig")));

    const auto verified = verifyProgram(program);
    ASSERT_TRUE(verified.ok()) << qPrintable(verified.error().message);
    const QFCodeManifest& manifest = verified.value().manifest;
    EXPECT_EQ(manifest.identifier, QStringLiteral("com.example.tool"));
    // The template sets neither the team nor the main executable: both values were added while
    // signing.
    EXPECT_EQ(manifest.team, QStringLiteral("R4KT9WQ2HB"));
    EXPECT_EQ(manifest.bundleVersion(), QStringLiteral("1301"));
    EXPECT_EQ(manifest.entitlements.value(QStringLiteral("com.example.entitled")), QVariant(true));
    EXPECT_EQ(manifest.mainExecutable, QStringLiteral("tool"));
    // The chain runs from the signer's certificate at the front to one the anchor holds at the
    // back. The leaf is compared by pointer: it must be the very object at the front, not an equal
    // copy.
    ASSERT_EQ(verified.value().chain.size(), 3u);
    EXPECT_EQ(verified.value().leaf.get(), verified.value().chain.front().get());
    EXPECT_TRUE(s_identity->anchor().contains(verified.value().chain.back().get()));
}

TEST_F(QFCodeSignatureTest, OneChangedByteOrAWrongAnchorIsRefused) {
    const QString program = folder.filePath(QStringLiteral("tool"));
    writeFile(program, "program bytes");
    ASSERT_TRUE(
        QFCodeSigner::signProgram(program, manifestTemplate(), s_identity->signingIdentity()).ok());

    const TestSigningIdentity stranger;
    ASSERT_TRUE(stranger.error().isEmpty());
    // The program is still unchanged here, so only the foreign anchor can cause this refusal. The
    // byte is flipped afterwards to keep the two causes apart.
    const QFFileDescriptor fd = openReadOnly(program);
    EXPECT_FALSE(QFCodeSignature::verifyProgram(fd.get(), program, stranger.anchor()).ok());

    flipFirstByte(program);
    const auto changed = verifyProgram(program);
    ASSERT_FALSE(changed.ok());
    EXPECT_TRUE(changed.error().message.contains(QStringLiteral("does not match the seal")));
}

TEST_F(QFCodeSignatureTest, TheOpenDescriptorCountsNotWhatThePathHoldsNow) {
    const QString program = folder.filePath(QStringLiteral("tool"));
    const QString other = folder.filePath(QStringLiteral("other"));
    writeFile(program, "signed program");
    writeFile(other, "another program");
    ASSERT_TRUE(
        QFCodeSigner::signProgram(program, manifestTemplate(), s_identity->signingIdentity()).ok());

    // The running file was opened before the path was swapped: still the signed bytes.
    const QFFileDescriptor running = openReadOnly(program);
    // Moves the offset to 5 of the 14 bytes. A verifier that read on from there would hash only "d
    // program", so it has to read from the start without relying on the caller's position.
    ASSERT_EQ(::lseek(running.get(), 5, SEEK_SET), 5);
    // A rename gives the path a different file, while the open descriptor keeps the old one alive.
    // Writing new content to the path would instead have changed the very bytes the descriptor
    // reads.
    ASSERT_EQ(
        ::rename(QFile::encodeName(other).constData(), QFile::encodeName(program).constData()), 0);
    EXPECT_TRUE(QFCodeSignature::verifyProgram(running.get(), program, s_identity->anchor()).ok());
    EXPECT_EQ(::lseek(running.get(), 0, SEEK_CUR), 5); // the caller's offset is left alone

    // And the signed path's signature does not lend itself to another file's descriptor.
    const QFFileDescriptor swapped = openReadOnly(program);
    EXPECT_FALSE(QFCodeSignature::verifyProgram(swapped.get(), program, s_identity->anchor()).ok());
}

TEST_F(QFCodeSignatureTest, ASignedFolderVerifiesAndEveryChangeIsRefused) {
    // Pairs a label for the failure trace with one change, applied to a bundle that has just been
    // signed and verified.
    struct Case {
        const char* name;
        std::function<void(const QString& bundle)> change;
    };
    const std::vector<Case> cases{
        {"one byte changed",
         [](const QString& b) { flipFirstByte(b + QStringLiteral("/Contents/MacOS/tool")); }},
        {"link retargeted",
         [](const QString& b) {
             // QFile::link() does not overwrite an existing name, so the old link has to go first.
             // The new target exists as well, so the link is not refused merely for leading
             // nowhere.
             const QString link = b + QStringLiteral("/Contents/current");
             QFile::remove(link);
             QFile::link(QStringLiteral("Info.plist"), link);
         }},
        {"file added",
         [](const QString& b) { writeFile(b + QStringLiteral("/Contents/extra"), "x"); }},
        {"file added beside the signature",
         [](const QString& b) { writeFile(b + QStringLiteral("/_CodeSignature/extra"), "x"); }},
        {"file removed",
         [](const QString& b) {
             QFile::remove(b + QStringLiteral("/Contents/Resources/a/b/deep.txt"));
         }},
        {"file replaced by a link",
         [](const QString& b) {
             // The link leads to a file that is itself sealed, so what changes is the kind of
             // entry at this path.
             const QString path = b + QStringLiteral("/Contents/Info.plist");
             QFile::remove(path);
             QFile::link(QStringLiteral("MacOS/tool"), path);
         }},
        {"named pipe added",
         [](const QString& b) {
             // A pipe is neither a file nor a link. Opening it for reading in the ordinary way
             // would wait for a writer, so the verifier has to notice it by its type.
             ASSERT_EQ(::mkfifo(QFile::encodeName(b + QStringLiteral("/Contents/pipe")).constData(),
                                0600),
                       0);
         }},
        {"signature removed",
         [](const QString& b) {
             // With its signature gone the content is still intact, but a bundle without one must
             // count as refused, not as merely unsigned.
             QFile::remove(b + QStringLiteral("/_CodeSignature/CodeSignature.sig"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary folder lasts through all the cases, so the bundle altered in the previous
        // round is cleared away first. In the first round there is nothing to remove.
        QDir(folder.filePath(QStringLiteral("Tool.app"))).removeRecursively();
        const QString bundle = makeBundle();
        ASSERT_TRUE(
            QFCodeSigner::signBundle(bundle, manifestTemplate(), s_identity->signingIdentity())
                .ok());
        // The untouched bundle must pass first; otherwise the refusal after the change would prove
        // nothing.
        const auto verified = QFCodeSignature::verifyBundle(bundle, s_identity->anchor());
        ASSERT_TRUE(verified.ok()) << qPrintable(verified.error().message);
        // The four are Info.plist, MacOS/tool, deep.txt and the link. Folders and the signature
        // file are not counted, and keys are paths relative to the bundle.
        EXPECT_EQ(verified.value().manifest.seal.size(), 4);
        EXPECT_EQ(verified.value().manifest.seal.value(QStringLiteral("Contents/current")),
                  QFSealedItem::link(QStringLiteral("MacOS/tool")));

        c.change(bundle);
        EXPECT_FALSE(QFCodeSignature::verifyBundle(bundle, s_identity->anchor()).ok());
    }
}

TEST_F(QFCodeSignatureTest, ASingleFileChecksAgainstItsDetachedSignatureGivenAsData) {
    const QString file = folder.filePath(QStringLiteral("TolvaneTools.plist"));
    writeFile(file, "<plist><dict/></plist>");
    // signFile() hands the signature back as bytes, and verifyFile() takes them as an argument, so
    // the test can damage the signature without touching the file.
    const auto signature =
        QFCodeSigner::signFile(file, manifestTemplate(), s_identity->signingIdentity());
    ASSERT_TRUE(signature.ok()) << qPrintable(signature.error().message);
    EXPECT_TRUE(QFCodeSignature::verifyFile(file, signature.value(), s_identity->anchor()).ok());

    // A link in the file's place is not followed, even to the signed content.
    const QString copy = folder.filePath(QStringLiteral("copy.plist"));
    ASSERT_TRUE(QFile::copy(file, copy));
    const QString link = folder.filePath(QStringLiteral("link.plist"));
    ASSERT_TRUE(QFile::link(copy, link));
    EXPECT_FALSE(QFCodeSignature::verifyFile(link, signature.value(), s_identity->anchor()).ok());

    QByteArray damaged = signature.value();
    // Flips one bit in the middle and keeps the length, so the damage cannot be told by size.
    damaged[damaged.size() / 2] = char(damaged[damaged.size() / 2] ^ 0x40);
    EXPECT_FALSE(QFCodeSignature::verifyFile(file, damaged, s_identity->anchor()).ok());
    EXPECT_FALSE(QFCodeSignature::verifyFile(file, QByteArray(), s_identity->anchor()).ok());

    writeFile(file, "<plist><dict><key>x</key><true/></dict></plist>");
    EXPECT_FALSE(QFCodeSignature::verifyFile(file, signature.value(), s_identity->anchor()).ok());
}

TEST_F(QFCodeSignatureTest, AManifestClaimingAnotherTeamThanTheSignerIsRefused) {
    // Signing directly bypasses QFCodeSigner, which would have entered the signer's own team.
    // sign() accepts the foreign team; it is verify() that compares it with the signer's
    // certificate.
    QFCodeManifest manifest = manifestTemplate();
    manifest.team = QStringLiteral("ZZZZZZZZZZ");
    manifest.mainExecutable = QStringLiteral("x");
    // verify() is given no file, so this digest is never held against any content.
    manifest.seal = {{QStringLiteral("x"), QFSealedItem::file(QByteArray(32, '\0'))}};
    const auto signature = QFCodeSignature::sign(manifest, s_identity->signingIdentity());
    ASSERT_TRUE(signature.ok());
    const auto verified = QFCodeSignature::verify(signature.value(), s_identity->anchor());
    ASSERT_FALSE(verified.ok());
    EXPECT_TRUE(verified.error().message.contains(QStringLiteral("team")));
}

TEST_F(QFCodeSignatureTest, OversizedSignatureFilesAreRefusedUnread) {
    const QString program = folder.filePath(QStringLiteral("tool"));
    writeFile(program, "program");
    const QString signature = program + QStringLiteral(".sig");
    // The file starts empty and is then stretched to one byte over the limit without any data
    // being written. The program was never signed, so the "at most" message shows that the size
    // was checked before the content.
    writeFile(signature, "");
    ASSERT_EQ(::truncate(QFile::encodeName(signature).constData(),
                         QFCodeSignature::kMaxSignatureSize + 1),
              0);
    const auto verified = verifyProgram(program);
    ASSERT_FALSE(verified.ok());
    EXPECT_TRUE(verified.error().message.contains(QStringLiteral("at most")));
    // The same limit holds for a signature passed as data.
    EXPECT_FALSE(QFCodeSignature::verify(QByteArray(QFCodeSignature::kMaxSignatureSize + 1, '\0'),
                                         s_identity->anchor())
                     .ok());
}

TEST_F(QFCodeSignatureTest, ASignatureThatIsAFIFOIsRefusedWithoutWaitingForAWriter) {
    const QString program = folder.filePath(QStringLiteral("tool"));
    writeFile(program, "program");
    const QByteArray fifo = QFile::encodeName(program + QStringLiteral(".sig"));
    ASSERT_EQ(::mkfifo(fifo.constData(), 0644), 0);
    // Opening a FIFO for reading blocks until a writer appears, so the verification runs on its
    // own thread and gets five seconds to answer.
    auto verified = std::async(std::launch::async, [&] { return verifyProgram(program); });
    const bool answered = verified.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Opening the other end lets a blocked reader continue, and closing it at the end of the block
    // gives that reader end of file. This must come before get(), which would otherwise wait
    // forever.
    if (!answered) {
        // Let the blocked reader go, so the test can end.
        const QFFileDescriptor writer(::open(fifo.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
    EXPECT_TRUE(answered) << "reading the signature waited for a writer of the FIFO";
    const auto result = verified.get();
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().message.contains(QStringLiteral("not a regular file")));
}

TEST_F(QFCodeSignatureTest, AProgramOfAnotherSizeThanSealedIsRefusedBeforeItIsHashed) {
    const QString program = folder.filePath(QStringLiteral("tool"));
    writeFile(program, QByteArray(4096, 'p'));
    ASSERT_TRUE(
        QFCodeSigner::signProgram(program, manifestTemplate(), s_identity->signingIdentity()).ok());
    // Checks the signature alone, without a descriptor for the program, and so yields the sealed
    // size before any content is read.
    const auto signature = QFCodeSignature::verifyProgramSignature(program, s_identity->anchor());
    ASSERT_TRUE(signature) << signature.error().message.toStdString();
    EXPECT_EQ(signature.value().manifest.mainExecutableSize, 4096);
    EXPECT_TRUE(
        QFCodeSignature::checkMainExecutableSize(signature.value(), 4096, true, program).ok());
    // A copy grown far beyond the original (sparse: it costs the attacker nothing).
    ASSERT_EQ(::truncate(QFile::encodeName(program).constData(), qint64{1} << 32), 0);
    // The file is now 4294967296 bytes long against 4096 sealed. The message names the size rather
    // than the seal, so the refusal came before 4 GiB had to be hashed.
    const auto grown = verifyProgram(program);
    ASSERT_FALSE(grown.ok());
    EXPECT_TRUE(grown.error().message.contains(QStringLiteral("size does not match")))
        << grown.error().message.toStdString();
    // The template sets no executable size. A manifest without one is refused even for a 4096-byte
    // file, so a missing size never counts as a match.
    QFCodeManifest unsized = manifestTemplate();
    EXPECT_FALSE(
        QFCodeSignature::checkMainExecutableSize({unsized, {}, {}}, 4096, true, program).ok());
}

} // namespace
