/*
 * Checks the helpers of QFUtilities: versions, number and text formats, hashes, ciphers,
 * signatures, child programs, folders, proxies, idle time and reading a file as administrator.
 * Expected results come from tables of cases or from the openssl command line, which serves as an
 * independent reference for the cryptography. Files are made in temporary roots. Environment
 * variables, the idle-time instance and the privileged runner belong to the whole process, so the
 * tests that change them put them back or clear them at their end.
 */
#include "app/core/support/QFUtilities.h"
#include "app/core/desktop/QFIdleTime.h"
#include "app/core/desktop/QFOperatingSystem.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <unistd.h>
#include <vector>

namespace {

/// Runs the openssl command line with `input` on standard input; its standard output.
QByteArray openssl(const QStringList& arguments, const QByteArray& input = {}) {
    QProcess process;
    process.start(QStringLiteral("openssl"), arguments);
    process.write(input);
    // Ends the program's standard input. Commands that read it until the end, such as dgst and
    // enc, would otherwise never finish, and the wait below has no time limit.
    process.closeWriteChannel();
    process.waitForFinished(-1);
    // A failing command marks the test as failed but does not stop it; the caller still gets
    // whatever was written to standard output.
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    return process.readAllStandardOutput();
}

QString hex(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toHex());
}

TEST(QFUtilitiesTest, VersionsCompareByNumbersPaddedToThreeParts) {
    struct Case {
        const char* running;
        const char* given;
        bool atLeast;
    } const cases[] = {
        {"13.6.1", "13.6", true},  {"13.6.1", "13.6.1", true},  {"13.6.1", "10.15.7", true},
        {"13.6.1", "14.0", false}, {"13.6.1", "13.10", false},  {"10.15.0", "10.15", true},
        {"12.0.0", "12", true},    {"12.0.0", "12.0.1", false}, {"9.0.0", "10", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QFUtilities::versionIsAtLeast(QString::fromLatin1(c.running),
                                                QString::fromLatin1(c.given)),
                  c.atLeast)
            << c.running << " vs " << c.given;
    }
}

// The version is taken from VERSION_ID, whether in double quotes, single quotes or none, and
// filled up to three parts; without that line each part is -1. Whether it is too new depends on
// the system as well as on the number: Debian 14 is refused, while Fedora 99 is not.
TEST(QFUtilitiesTest, RunningSystemComesFromOSReleaseAndOneTableRefusesTooNewOnes) {
    TemporaryRoot root;
    QDir().mkpath(root.file(QStringLiteral("etc")));
    struct Case {
        const char* osRelease;
        const char* version;
        bool tooNew;
    } const cases[] = {
        {"ID=debian\nVERSION_ID=\"12\"\n", "12.0.0", false},
        {"PRETTY_NAME=\"x\"\nID=debian\nVERSION_ID=\"14\"\n", "14.0.0", true},
        {"ID=debian\nVERSION_ID=\"13.6.1\"\n", "13.6.1", false},
        {"ID=\"debian\"\nVERSION_ID='15.1'\n", "15.1.0", true},
        {"ID=fedora\nVERSION_ID=99\n", "99.0.0", false},
        {"ID=debian\n", "-1.-1.-1", false},
    };
    for (const Case& c : cases) {
        QFile file(root.file(QStringLiteral("etc/os-release")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(c.osRelease);
        file.close();
        // The same path holds other contents in each case, so both answers must come from a fresh
        // read and not from one remembered earlier in the process.
        EXPECT_EQ(QFUtilities::operatingSystemVersion(), QString::fromLatin1(c.version))
            << c.osRelease;
        EXPECT_EQ(QFOperatingSystem::running().isTooNew(), c.tooNew) << c.osRelease;
    }
    // A root without a file of its own (the demo's) is no other system: the host's file is read.
    QFile::remove(root.file(QStringLiteral("etc/os-release")));
    QFile host(QStringLiteral("/etc/os-release"));
    ASSERT_TRUE(host.open(QIODevice::ReadOnly)) << "the host names its system";
    // The expected values are parsed from the host's own file, so the check holds on whatever
    // system runs the tests.
    const QFOperatingSystem hostSystem =
        QFOperatingSystem::fromOSRelease(QString::fromUtf8(host.readAll()));
    EXPECT_EQ(QFUtilities::operatingSystemVersion(), QStringLiteral("%1.%2.%3")
                                                         .arg(hostSystem.major)
                                                         .arg(hostSystem.minor)
                                                         .arg(hostSystem.patch));
    EXPECT_EQ(QFOperatingSystem::running().prettyName, hostSystem.prettyName);
    // Without this, two empty names would satisfy the comparison above.
    EXPECT_FALSE(hostSystem.prettyName.isEmpty());
}

// A value moves to the next unit only when it is greater than 1024: 1024 stays "1024.0 bytes", and
// 1025 becomes 1.0 KB. Counts carry one decimal in every unit, while rates in plain bytes carry
// none. TB is the last unit for counts, so 3 TB times 2048 is shown as 6144.0 TB.
TEST(QFUtilitiesTest, ByteCountsAndRatesFillFourCharactersBeforeTheirUnit) {
    struct Case {
        bool rate;
        double value;
        const char* text;
    } const cases[] = {
        {false, 0, " 0.0 bytes"},
        {false, 1024, "1024.0 bytes"},
        {false, 1025, " 1.0 KB"},
        {false, 1536, " 1.5 KB"},
        {false, 5.5 * 1024 * 1024, " 5.5 MB"},
        {false, 3.0 * 1024 * 1024 * 1024 * 1024 * 2048, "6144.0 TB"},
        {true, 500, " 500 B/s"},
        {true, 1024, "1024 B/s"},
        {true, 1048576, "1024.0 KB/s"},
        {true, 0, "   0 B/s"},
        {true, 2.5 * 1024 * 1024 * 1024, " 2.5 GB/s"},
    };
    for (const Case& c : cases) {
        const QString text =
            c.rate ? QFUtilities::formatByteRate(c.value) : QFUtilities::formatByteCount(c.value);
        EXPECT_EQ(text, QString::fromLatin1(c.text)) << c.value;
    }
}

TEST(QFUtilitiesTest, TextHelpers) {
    // Reserved characters are escaped, the slash included, while the space and é pass through
    // unchanged.
    EXPECT_EQ(QFUtilities::urlEncodeString(QStringLiteral("a b&c=d/é?#[x]")),
              QStringLiteral("a b%26c%3Dd%2Fé%3F%23%5Bx%5D"));
    // The percent sign itself becomes %25, so a text that already holds escapes is escaped once
    // more.
    EXPECT_EQ(QFUtilities::urlEncodeString(QStringLiteral("!*'();:@+$,%")),
              QStringLiteral("%21%2A%27%28%29%3B%3A%40%2B%24%2C%25"));

    // Leading spaces and a sign are accepted before the digits; a trailing space, a sign alone and
    // an empty text are not.
    for (const char* numeric : {"12", "  -7", "+3", "0"}) {
        EXPECT_TRUE(QFUtilities::isNumericString(QString::fromLatin1(numeric))) << numeric;
    }
    for (const char* other : {"", "12a", "1.5", "12 ", "-", "a1"}) {
        EXPECT_FALSE(QFUtilities::isNumericString(QString::fromLatin1(other))) << other;
    }
    // The tab, é and the delete character 0x7f are dropped, while the space and ~, the two ends of
    // printable ASCII, are kept.
    EXPECT_EQ(QFUtilities::removeNonASCIICharactersFromString(QStringLiteral("a\tbé~\x7f c")),
              QStringLiteral("ab~ c"));
    // The text is cut at the first separator only, and the second part keeps that separator at its
    // front, so callers must skip it themselves.
    EXPECT_EQ(
        QFUtilities::splitStringOnce(QStringLiteral("key: a: b"), QStringLiteral(": ")),
        std::optional<QStringList>(QStringList{QStringLiteral("key"), QStringLiteral(": a: b")}));
    // A missing separator gives no list at all, not a list of one part.
    EXPECT_FALSE(
        QFUtilities::splitStringOnce(QStringLiteral("abc"), QStringLiteral(":")).has_value());
    // The length is given because the data begins with a zero byte, where a plain C string would
    // end. Each byte gives two digits, so 0x00 is written as 00.
    EXPECT_EQ(QFUtilities::dataToHexString(QByteArray("\x00\xab\x10", 3)),
              QStringLiteral("00ab10"));
}

TEST(QFUtilitiesTest, HashesMatchTheOpenSSLCommandLine) {
    // Covers empty input, a short text and 100,002 bytes that end in a zero byte and 0xff, so a
    // hash that stopped at a zero byte or read only the first part would differ.
    const QByteArray samples[] = {QByteArray(), QByteArray("abc"),
                                  QByteArray(100'000, '\x5a') + QByteArray("\x00\xff", 2)};
    for (const QByteArray& data : samples) {
        const auto digest = [&](const char* name) {
            // With -r the digest comes first on the line, followed by a space and the file's name,
            // so the first piece is the digest alone.
            return QString::fromLatin1(
                openssl({QStringLiteral("dgst"), QString::fromLatin1(name), QStringLiteral("-r")},
                        data)
                    .split(' ')
                    .first());
        };
        EXPECT_EQ(QFUtilities::generateHashMD5(data), digest("-md5"));
        EXPECT_EQ(QFUtilities::generateHashSHA1(data), digest("-sha1"));
        EXPECT_EQ(QFUtilities::generateHashSHA256(data), digest("-sha256"));
        // MD5Hash returns the raw bytes, unlike the generateHash functions, which return hex text.
        EXPECT_EQ(hex(QFUtilities::MD5Hash(data)), digest("-md5"));
    }
    // A string is hashed as its UTF-8 bytes; é is a letter whose bytes would differ in another
    // encoding.
    EXPECT_EQ(QFUtilities::generateHashSHA256ForString(QStringLiteral("é")),
              QFUtilities::generateHashSHA256(QStringLiteral("é").toUtf8()));
}

TEST(QFUtilitiesTest, CiphersMatchTheOpenSSLCommandLine) {
    // 74 bytes in all, which is not a multiple of the 16-byte block, so the last block has to be
    // padded and the result is 80 bytes long.
    const QByteArray plain = QByteArray("secret settings of the connection ") + QByteArray(40, 'x');
    const QByteArray key16 = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    const QByteArray iv = QByteArray::fromHex("0f0e0d0c0b0a09080706050403020100");

    // Raw keys: short keys are zero-padded, long ones cut.
    const auto encrypted128 =
        QFUtilities::AES128EncryptData(plain, iv, key16 + QByteArray("extra"));
    ASSERT_TRUE(encrypted128);
    EXPECT_EQ(*encrypted128,
              openssl({QStringLiteral("enc"), QStringLiteral("-aes-128-cbc"), QStringLiteral("-K"),
                       hex(key16), QStringLiteral("-iv"), hex(iv)},
                      plain));
    EXPECT_EQ(QFUtilities::AES128DecryptData(*encrypted128, iv, key16), plain);

    // No initialisation vector is passed here; the comparison shows that 16 zero bytes are used.
    const auto encrypted256 = QFUtilities::AES256EncryptData(plain, QStringLiteral("short"));
    ASSERT_TRUE(encrypted256);
    // "short" has 5 bytes, and 27 zero bytes fill it up to the 32 that AES-256 needs.
    const QByteArray key32 = QByteArray("short") + QByteArray(27, '\0');
    EXPECT_EQ(*encrypted256,
              openssl({QStringLiteral("enc"), QStringLiteral("-aes-256-cbc"), QStringLiteral("-K"),
                       hex(key32), QStringLiteral("-iv"), hex(QByteArray(16, '\0'))},
                      plain));
    EXPECT_EQ(QFUtilities::AES256DecryptData(*encrypted256, QByteArray(16, '\0'), key32), plain);
    // These 17 bytes are not a multiple of 16, so they cannot be CBC output and nothing is
    // returned.
    EXPECT_FALSE(QFUtilities::AES128DecryptData(QByteArray("not a whole block"), iv, key16));

    // The "enc" layout with the MD5 one-round key derivation, with and without a salt.
    const QByteArray salt = QByteArray::fromHex("0102030405060708");
    // OpenSSL 3 leaves the header out when it is given the salt: put it in front as "enc" would.
    const QByteArray salted =
        QByteArray("Salted__") + salt +
        openssl({QStringLiteral("enc"), QStringLiteral("-aes-128-cbc"), QStringLiteral("-md"),
                 QStringLiteral("md5"), QStringLiteral("-pass"), QStringLiteral("pass:pässword"),
                 QStringLiteral("-S"), hex(salt)},
                plain);
    // The salt is read from the header at the front of the data, so only the password is passed.
    // Its ä also checks that the password is taken as UTF-8.
    EXPECT_EQ(QFUtilities::AES128DecryptOpenSSLData(salted, QStringLiteral("pässword")), plain);
    // The encrypted data is returned without the header: the first 16 bytes, 8 of "Salted__" and 8
    // of salt, are cut off before comparing. A caller who wants a file that openssl can read must
    // put them in front.
    EXPECT_EQ(QFUtilities::AES128OpenSSLEncryptData(plain, QStringLiteral("pässword"), salt),
              salted.mid(16));
    const QByteArray unsalted =
        openssl({QStringLiteral("enc"), QStringLiteral("-aes-128-cbc"), QStringLiteral("-md"),
                 QStringLiteral("md5"), QStringLiteral("-nosalt"), QStringLiteral("-pass"),
                 QStringLiteral("pass:pw")},
                plain);
    EXPECT_EQ(QFUtilities::AES128OpenSSLEncryptData(plain, QStringLiteral("pw")), unsalted);
    // The same call also reads data without the header and then derives the key from the password
    // alone.
    EXPECT_EQ(QFUtilities::AES128DecryptOpenSSLData(unsalted, QStringLiteral("pw")), plain);

    TemporaryRoot root;
    const QString file = root.file(QStringLiteral("settings.enc"));
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    // No salt is named, so openssl picks a random one and writes the header itself. The file
    // therefore differs from run to run.
    out.write(openssl({QStringLiteral("enc"), QStringLiteral("-aes-256-cbc"), QStringLiteral("-md"),
                       QStringLiteral("md5"), QStringLiteral("-pass"), QStringLiteral("pass:pw")},
                      plain));
    // Closed before the file is read by its path, so that all buffered bytes are on disk.
    out.close();
    EXPECT_EQ(QFUtilities::AES256DecryptOpenSSLFile(file, QStringLiteral("pw")), plain);
    // Compared with the plain text instead of expecting a failure: a wrong key mostly shows in the
    // padding, but about one time in 256 the last byte happens to look like valid padding and
    // garbage comes out.
    EXPECT_NE(QFUtilities::AES256DecryptOpenSSLFile(file, QStringLiteral("wrong")),
              std::optional<QByteArray>(plain));
    EXPECT_FALSE(QFUtilities::AES256DecryptOpenSSLFile(root.file(QStringLiteral("none")),
                                                       QStringLiteral("pw")));
}

TEST(QFUtilitiesTest, ProgramsRunWithOutputLinesStatusAndFolder) {
    TemporaryRoot root;
    QStringList lines;
    // The script leaves a trace of each thing checked: pwd shows the working folder, the text on
    // standard error lands in the same list as standard output, and 3 comes back as the exit
    // status.
    EXPECT_EQ(
        QFUtilities::runTask(QStringLiteral("/bin/sh"),
                             {QStringLiteral("-c"), QStringLiteral("pwd; echo err >&2; exit 3")},
                             &lines, root.path()),
        3);
    // The canonical path is expected because the temporary folder may be reached through a
    // symbolic link, which pwd resolves.
    EXPECT_EQ(lines,
              (QStringList{QDir(root.path()).canonicalPath(), QStringLiteral("err"), QString()}))
        << "output that ends with a new line gives a last empty line";
    // The string form keeps the final new line that echo writes.
    EXPECT_EQ(QFUtilities::runTaskAndReturnOutputAsString(QStringLiteral("/bin/echo"),
                                                          {QStringLiteral("a b")}),
              QStringLiteral("a b\n"));
    // The shell expands an unset HOME to nothing, so the result is "x" alone; an inherited HOME
    // would follow it.
    EXPECT_EQ(QFUtilities::runTask(
                  QStringLiteral("/bin/sh"),
                  {QStringLiteral("-c"), QStringLiteral("printf %s \"$ONLY$HOME\"")}, &lines, {},
                  QVariantMap{{QStringLiteral("ONLY"), QStringLiteral("x")}}),
              0);
    EXPECT_EQ(lines.first(), QStringLiteral("x"))
        << "a given environment replaces the inherited one";
    // A program that cannot be started gives -1, which no exit status of a finished program can
    // be.
    EXPECT_EQ(QFUtilities::runTask(QStringLiteral("/nonexistent/program"), {}), -1);
    // The octal escape 377 is the byte 0xff, which never occurs in UTF-8.
    EXPECT_FALSE(
        QFUtilities::runTaskAndReturnOutput(
            QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("printf '\\377'")})
            .has_value())
        << "output that is not UTF-8 gives none";
}

TEST(QFUtilitiesTest, FoldersFollowTheDataHomeAndTheBundle) {
    TemporaryRoot root;
    const QByteArray previous = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", root.file(QStringLiteral("data")).toUtf8());
    const QString data = root.file(QStringLiteral("data/TolvaneVPP"));
    // The path is answered before the folder exists; the setup call below is what creates it,
    // together with its subfolder.
    EXPECT_EQ(QFUtilities::applicationSupportDirectory(), data);
    QFUtilities::setupApplicationSupportDirectory();
    EXPECT_TRUE(QFileInfo(data + QStringLiteral("/OstrelleSSL")).isDir());
    EXPECT_EQ(QFUtilities::userDataDirectory(), data + QStringLiteral("/UserData"));

    // A file, not a folder, named Preconfigure: the VPP folder beside the application.
    QFile file(data + QStringLiteral("/Preconfigure"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_TRUE(QFUtilities::getPreconfigureDirectory().endsWith(QStringLiteral("/VPP")));
    // The file has to go first, because mkdir fails while something of that name exists.
    QFile::remove(data + QStringLiteral("/Preconfigure"));
    QDir().mkdir(data + QStringLiteral("/Preconfigure"));
    EXPECT_EQ(QFUtilities::getPreconfigureDirectory(), data + QStringLiteral("/Preconfigure"));

    EXPECT_GT(QFUtilities::freePortNumber(), 0);
    qputenv("XDG_DATA_HOME", previous);
}

// Temporary folders are made in the user's own folders whatever $TMPDIR says (a set-group-ID
// program is not told it, and /tmp need not let the user write); when none can be made, the
// error names each folder tried and the system's reason.
TEST(QFUtilitiesTest, TemporaryFoldersAreMadeWhereTheUserWrites) {
    TemporaryRoot root;
    const QString run = root.file(QStringLiteral("run"));
    const QString cache = root.file(QStringLiteral("cache"));
    const QString home = root.file(QStringLiteral("home"));
    const QString file = root.file(QStringLiteral("a-file"));
    QDir().mkpath(run);
    QDir().mkpath(home);
    // An ordinary file used as a parent folder makes every attempt below it fail with "Not a
    // directory". Unlike a folder without write permission, this also stops a test run by root.
    QFile plain(file);
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    struct Case {
        const char* name;
        QString runtime;   ///< XDG_RUNTIME_DIR; null: unset
        QString cacheHome; ///< XDG_CACHE_HOME; null: unset
        QString madeIn;    ///< null: none can be made
        QString error = {};
    };
    // The cases follow the order of choice: the runtime folder, then the cache folder, then .cache
    // in the home folder when no cache folder is named. In the last case both choices lead through
    // the plain file, and the single argument fills both %1 of the error text.
    const Case cases[] = {
        {"the runtime folder", run, cache, run},
        {"no runtime folder: the cache folder, made when missing", {}, cache, cache},
        {"a relative runtime folder counts as none", QStringLiteral("run"), cache, cache},
        {"no cache folder named: the home's", {}, {}, home + QStringLiteral("/.cache")},
        {"the runtime folder cannot be written: the cache folder", file, cache, cache},
        {"neither",
         file,
         file + QStringLiteral("/cache"),
         {},
         QStringLiteral(
             "A temporary folder could not be made in %1 (Not a directory) or in %1/cache "
             "(Not a directory).")
             .arg(file)},
    };
    const QByteArray previousHome = qgetenv("HOME");
    // Points to a folder that does not exist, so code that used TMPDIR would fail or make its
    // folder outside the expected one.
    qputenv("TMPDIR", root.file(QStringLiteral("no-such-folder")).toUtf8());
    // Keeps the case that falls back to the home folder from writing into the real one.
    qputenv("HOME", home.toUtf8());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto set = [](const char* name, const QString& value) {
            // A null string removes the variable, since an unset variable and one set to an empty
            // text are different inputs.
            if (value.isNull()) {
                qunsetenv(name);
            } else {
                qputenv(name, value.toUtf8());
            }
        };
        set("XDG_RUNTIME_DIR", c.runtime);
        set("XDG_CACHE_HOME", c.cacheHome);
        const QFResult<QString> made =
            QFUtilities::getTemporaryDirectory(QStringLiteral("pathmoor.XXXXXX"));
        // The null folder marks the case where nothing can be made; the checks after this block
        // need a folder.
        if (c.madeIn.isNull()) {
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(made) << made.error().message.toStdString();
        // The absolute path of a file info is that of its parent, which here is the folder the new
        // one was made in.
        EXPECT_EQ(QFileInfo(made.value()).absolutePath(), c.madeIn);
        EXPECT_TRUE(QFileInfo(made.value()).fileName().startsWith(QStringLiteral("pathmoor.")));
        // The trailing X characters are a pattern to be replaced by a unique ending, so they must
        // not survive in the name.
        EXPECT_FALSE(made.value().endsWith(QStringLiteral("XXXXXX")));
        EXPECT_EQ(QFileInfo(made.value()).permissions() &
                      (QFileDevice::ReadOther | QFileDevice::ReadGroup),
                  QFileDevice::Permissions{})
            << "only its owner enters it";
        // The caller owns the folder it was given and has to remove it.
        QDir(made.value()).removeRecursively();
    }
    qputenv("HOME", previousHome);
    qunsetenv("TMPDIR");
    qunsetenv("XDG_RUNTIME_DIR");
    qunsetenv("XDG_CACHE_HOME");
}

TEST(QFUtilitiesTest, SystemProxiesComeFromTheEnvironment) {
    using Proxy = std::optional<std::pair<QString, quint16>>;
    // A proxy is expected only when the scheme of the value suits the type asked for: an HTTP
    // value answers no SOCKS request and the reverse. A value without a scheme counts as HTTP.
    // Without a port, HTTP falls back to 8080 and SOCKS to 1080, as for socks.test.
    struct Case {
        const char* variable;
        const char* value;
        const char* type;
        Proxy expected;
    } const cases[] = {
        {"http_proxy", "http://proxy.test:3128/", "HTTP",
         std::pair{QStringLiteral("proxy.test"), quint16(3128)}},
        {"HTTP_PROXY", "http://proxy.test", "HTTP",
         std::pair{QStringLiteral("proxy.test"), quint16(8080)}},
        {"http_proxy", "10.0.0.5:8888", "HTTP",
         std::pair{QStringLiteral("10.0.0.5"), quint16(8888)}},
        {"all_proxy", "socks5://socks.test", "SOCKS",
         std::pair{QStringLiteral("socks.test"), quint16(1080)}},
        {"all_proxy", "http://proxy.test:3128", "SOCKS", std::nullopt},
        {"http_proxy", "socks5://socks.test:9", "HTTP", std::nullopt},
        {"http_proxy", "http://proxy.test:3128", "FTP", std::nullopt},
        {"http_proxy", "", "HTTP", std::nullopt},
    };
    const char* const variables[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
    std::vector<std::pair<const char*, QByteArray>> saved;
    for (const char* variable : variables) {
        // An unset variable is saved as a null array, which the loop at the end tells apart from
        // an empty one.
        saved.emplace_back(variable, qgetenv(variable));
    }
    for (const Case& c : cases) {
        // All four are cleared before each case, so neither the host's settings nor the previous
        // case can supply the answer.
        for (const char* variable : variables) {
            qunsetenv(variable);
        }
        qputenv(c.variable, c.value);
        EXPECT_EQ(QFUtilities::getSystemProxyForType(QString::fromLatin1(c.type)), c.expected)
            << c.variable << "=" << c.value << " for " << c.type;
    }
    for (const auto& [variable, value] : saved) {
        if (value.isNull()) {
            qunsetenv(variable);
        } else {
            qputenv(variable, value);
        }
    }
}

// Answers with the idle time given to it, so the conversion can be checked without a real desktop.
// An empty optional means that no idle time is known.
class FixedIdleTime : public QFIdleTime {
public:
    explicit FixedIdleTime(std::optional<qint64> nanoseconds) : m_nanoseconds(nanoseconds) {}
    std::optional<qint64> idleNanoseconds() override { return m_nanoseconds; }

private:
    std::optional<qint64> m_nanoseconds;
};

// Whole seconds are cut, not rounded: 599,999,999,999 ns gives 599. An unknown idle time counts as
// 0, so the user is taken as active.
TEST(QFUtilitiesTest, IdleNanosecondsBecomeSecondsByTenToTheNinth) {
    struct Case {
        std::optional<qint64> nanoseconds;
        qint64 seconds;
    } const cases[] = {
        {qint64(600) * 1'000'000'000, 600}, // a 30-bit shift would give 558
        {qint64(599'999'999'999), 599},
        {0, 0},
        {std::nullopt, 0},
    };
    for (const Case& c : cases) {
        // The instance takes over the object, and each case replaces the one before it.
        QFIdleTime::setInstance(std::make_unique<FixedIdleTime>(c.nanoseconds));
        EXPECT_EQ(QFUtilities::systemIdleTime(), c.seconds);
    }
    // Removes the last fixed value, so it does not answer for tests that run later.
    QFIdleTime::setInstance(nullptr);
}

} // namespace

namespace {

// Signatures made by the openssl command line with a P-256 key, checked against its public point.
TEST(QFUtilitiesTest, SignaturesOfTheOpenSSLCommandLineVerifyUnderTheirKeyOnly) {
    const TemporaryRoot folder;
    const QString key = folder.file(QStringLiteral("key.pem"));
    const QString otherKey = folder.file(QStringLiteral("other.pem"));
    const QString data = folder.file(QStringLiteral("data"));
    // Two separate keys are made, so that a valid signature can also be checked against a valid
    // key that did not make it.
    for (const QString& each : {key, otherKey}) {
        openssl({QStringLiteral("ecparam"), QStringLiteral("-name"), QStringLiteral("prime256v1"),
                 QStringLiteral("-genkey"), QStringLiteral("-noout"), QStringLiteral("-out"),
                 each});
    }
    // The point is the last 65 bytes of the key's DER SubjectPublicKeyInfo.
    const auto point = [](const QString& pem) {
        // An uncompressed P-256 point is the byte 0x04 followed by two coordinates of 32 bytes,
        // which makes 65.
        return openssl({QStringLiteral("ec"), QStringLiteral("-in"), pem, QStringLiteral("-pubout"),
                        QStringLiteral("-outform"), QStringLiteral("DER")})
            .right(65);
    };
    const QByteArray message = QByteArrayLiteral("the update feed's contents");
    QFile file(data);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(message);
    // The signing command reads this file by its path, so the message must be written out first.
    file.close();
    const QByteArray signature = openssl(
        {QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-sign"), key, data});
    // Stops here if signing failed, because the refusals below would pass with an empty signature
    // without proving anything.
    ASSERT_FALSE(signature.isEmpty());

    // One input is changed at a time against the first case, which must verify. The last key has
    // the length and first byte of a real point but lies off the curve, so checking its form alone
    // is not enough to refuse it.
    struct Case {
        const char* label;
        QByteArray data;
        QByteArray key;
        QByteArray signature;
        bool verified;
    } const cases[] = {
        {"signed by the key", message, point(key), signature, true},
        {"other data", message + '.', point(key), signature, false},
        {"another key", message, point(otherKey), signature, false},
        {"a signature cut short", message, point(key), signature.chopped(1), false},
        {"no data", QByteArray(), point(key), signature, false},
        {"no key", message, QByteArray(), signature, false},
        {"no signature", message, point(key), QByteArray(), false},
        {"a key that is no point", message, QByteArray(65, '\x04'), signature, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QFUtilities::verifyData(c.data, c.key, c.signature), c.verified) << c.label;
    }
}

/// A stand-in for pkexec: records its arguments, then runs them or refuses as pkexec does.
QString writeRunner(const TemporaryRoot& folder, const QByteArray& body) {
    // The path is the same for each call in one folder, and opening it for writing empties it, so
    // a later script replaces the earlier one.
    const QString path = folder.file(QStringLiteral("runner"));
    QFile runner(path);
    EXPECT_TRUE(runner.open(QIODevice::WriteOnly));
    // The recording line comes before the body, so the arguments are written even when the body
    // refuses. Each argument gets a line of its own.
    runner.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" +
                 folder.file(QStringLiteral("arguments")).toUtf8() + "'\n" + body);
    runner.close();
    // A newly created file is not executable, and the script could not be started without this
    // permission.
    runner.setPermissions(runner.permissions() | QFileDevice::ExeOwner);
    return path;
}

TEST(QFUtilitiesTest, AFileIsReadAsAdministratorThroughTheAuthorityOrNotAtAll) {
    const TemporaryRoot folder;
    const QString secret = folder.file(QStringLiteral("secret.conf"));
    QFile file(secret);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("remote vpn.test\n# é\n");
    file.close();

    // This runner simply becomes the command it is given, so the file is read with the rights of
    // the test itself and no prompt appears.
    QFUtilities::setPrivilegedRunner(writeRunner(folder, "exec \"$@\"\n"));
    EXPECT_EQ(QFUtilities::readFileUsingRoot(secret),
              std::optional<QString>(QStringLiteral("remote vpn.test\n# é\n")));
    QFile arguments(folder.file(QStringLiteral("arguments")));
    ASSERT_TRUE(arguments.open(QIODevice::ReadOnly));
    // The runner must receive the full path of cat, then the option, then the file, each as a
    // separate argument and not as one shell line.
    EXPECT_EQ(arguments.readAll(), "/bin/cat\n-u\n" + secret.toUtf8() + '\n');

    QFile binary(secret);
    ASSERT_TRUE(binary.open(QIODevice::WriteOnly));
    binary.write("\xff\xfe");
    binary.close();
    EXPECT_EQ(QFUtilities::readFileUsingRoot(secret), std::nullopt) << "not UTF-8";

    // The administrator dismissed the prompt (126) or was not authorised (127).
    for (const QByteArray& refusal : {QByteArray("exit 126\n"), QByteArray("exit 127\n")}) {
        // Neither script runs cat, so no contents come back; the exit status alone must lead to an
        // empty result.
        QFUtilities::setPrivilegedRunner(writeRunner(folder, refusal));
        EXPECT_EQ(QFUtilities::readFileUsingRoot(secret), std::nullopt) << refusal.constData();
    }
    // Removes the test's runner, whose script goes away with the temporary folder.
    QFUtilities::setPrivilegedRunner({});
}

TEST(QFUtilitiesTest, AnAuthorizationReferenceNamesThisProcessUntilDestroyed) {
    std::optional<QFAuthorizationExternalForm> authref = QFUtilities::createAuthref();
    ASSERT_TRUE(authref);
    EXPECT_EQ(authref->pid, static_cast<quint32>(::getpid()));
    // The effective user is recorded, which differs from the real one in a program that runs with
    // another user's rights.
    EXPECT_EQ(authref->uid, static_cast<quint32>(::geteuid()));
    EXPECT_NE(QFUtilities::createAuthref()->nonce, authref->nonce) << "each one is fresh";
    // The optional is passed in to be emptied, so the caller cannot go on using a destroyed
    // reference, and a second call finds nothing and returns false.
    EXPECT_TRUE(QFUtilities::destroyAuthref(authref));
    EXPECT_FALSE(authref);
    EXPECT_FALSE(QFUtilities::destroyAuthref(authref)) << "nothing left to destroy";
}

} // namespace
