/** @brief The application's toolbox: programs, versions, folders, alerts, texts, hashes, ciphers.
 */
#pragma once

#include "app/core/support/QFAlert.h"
#include "framework/core/QFError.h"
#include "framework/ipc/admission/QFAuthorizationExternalForm.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <optional>

/// Class-level operations only.
///
/// Thread contract: any thread may call any operation. The alert operations hop to the main
/// thread and block the caller until the user has answered.
class QFUtilities {
public:
    QFUtilities() = delete;

    // Running programs. Each waits for the program to end; standard output and standard error
    // are read together. A program that cannot be started gives status -1 and no output.
    static int runTask(const QString& program, const QStringList& arguments, QStringList* output,
                       const QString& workingDirectory,
                       const std::optional<QVariantMap>& environment);
    static int runTask(const QString& program, const QStringList& arguments,
                       QStringList* output = nullptr, const QString& workingDirectory = {});
    /// When a program run by `runTaskUntil` must end; none while it may run on.
    using TaskEnd = std::function<std::optional<std::chrono::steady_clock::time_point>()>;
    /// As `runTask`, the program in a process group of its own, which is ended rather than
    /// waited for once the time `end` gives has come (asked again while the program runs): the
    /// group is sent SIGTERM and, after `kTaskEndGrace`, SIGKILL. The output is what it gave so
    /// far, the status -1.
    static int runTaskUntil(const QString& program, const QStringList& arguments,
                            QStringList* output, const QString& workingDirectory,
                            const TaskEnd& end);
    /// How long an ended program's group has to go before it is killed.
    static constexpr std::chrono::milliseconds kTaskEndGrace{500};
    /// The output split at "\n" (output ending in "\n" gives a last empty line); none when the
    /// program gave none or it was not valid UTF-8.
    static std::optional<QStringList> runTaskAndReturnOutput(const QString& program,
                                                             const QStringList& arguments);
    static QString runTaskAndReturnOutputAsString(const QString& program,
                                                  const QStringList& arguments,
                                                  const QString& workingDirectory = {});

    // Versions. The running system's version is VERSION_ID of os-release (paths table), read as
    // up to three numbers; missing parts count as 0, an unreadable file as -1.-1.-1.
    static QString operatingSystemVersion();
    static bool isOperatingSystemAtLeastVersion(const QString& version);
    static bool isOperatingSystemEqualTo(const QString& version);
    /// True unless `given` (one to three dot-separated numbers, padded with ".0") orders after
    /// `running`, comparing runs of digits as numbers.
    static bool versionIsAtLeast(const QString& running, const QString& given);
    static QString appVersionNumber();
    static QString appBuildNumber();

    // Folders.
    static QString resourceDirectory();
    static QString menuIconsDirectory();
    /// The bundle's `AppSupportDirectory`, else $XDG_DATA_HOME/TolvaneVPP (else
    /// ~/.local/share/TolvaneVPP); a leading "~" is expanded.
    static QString applicationSupportDirectory();
    static QString globalApplicationSupportDirectory();
    static QString preferencesDirectory();
    static QString getOpenVPNProfilesDirectory();
    static QString getPreconfigureDirectory();
    static QString userDataDirectory();
    /// Creates the data folder and its "OstrelleSSL" folder when missing; failures are ignored.
    static void setupApplicationSupportDirectory();
    /// A new private folder from `nameTemplate` (trailing X characters are replaced) in the
    /// user's runtime folder ($XDG_RUNTIME_DIR), else in the user's cache folder ($XDG_CACHE_HOME,
    /// else ~/.cache); never in $TMPDIR or /tmp. On failure a sentence naming each folder tried
    /// and the system's reason.
    static QFResult<QString> getTemporaryDirectory(const QString& nameTemplate);

    // Alerts, through the one alert seam (`QFAlerts`). Null button texts are not shown.
    static int displayAlertWithTitle(const QString& title, const QString& text,
                                     const QString& firstButton = {},
                                     const QString& secondButton = {},
                                     const QString& thirdButton = {});
    /// [response code, whether the suppression box was ticked].
    static QFAlertAnswer displaySuppressionAlertWithTitle(const QString& title, const QString& text,
                                                          const QString& suppressionText = {},
                                                          const QString& firstButton = {},
                                                          const QString& secondButton = {},
                                                          const QString& thirdButton = {});

    // System facts.
    /// Seconds since the last user input; 0 when unknown.
    static qint64 systemIdleTime();
    /// False when the bundle's file system cannot be examined or is mounted nosuid.
    static bool canRunFromCurrentLocation();
    /// A TCP port the system handed out for an IPv4 socket bound to port 0; 0 on failure.
    static quint16 freePortNumber();
    /// The desktop's proxy of `type` ("HTTP" or "SOCKS") as [host, port]: the environment's
    /// http_proxy (HTTP_PROXY) or all_proxy (ALL_PROXY, a socks URL), the port 8080 or 1080 when
    /// the setting names none; none for another type or when no such proxy is set.
    static std::optional<std::pair<QString, quint16>> getSystemProxyForType(const QString& type);

    // The administrator's right. An authorization reference names this process (the helper and
    // polkit decide what it may do); it holds no right of its own.
    /// A fresh reference; none when this process cannot be named.
    static std::optional<QFAuthorizationExternalForm> createAuthref();
    /// Drops `authref`; true when it held one.
    static bool destroyAuthref(std::optional<QFAuthorizationExternalForm>& authref);
    /// The text of `path` read as administrator: "/bin/cat -u" run through polkit's pkexec, which
    /// asks for an administrator's credentials. The first call makes the process's one reference
    /// (logging "Failed to get auth ref" when it cannot). None when refused, when the tool fails
    /// or when the text is not UTF-8. Blocks until the tool has ended.
    static std::optional<QString> readFileUsingRoot(const QString& path);
    /// The program that runs the reading tool as administrator (tests give a stand-in); empty:
    /// pkexec.
    static void setPrivilegedRunner(const QString& program);

    /// True when `signature` (DER-encoded ECDSA, as X9.62 gives it) signs the SHA-256 digest of
    /// `data` under `publicKey`, a P-256 public key as its X9.63 point (65 bytes, 0x04 first).
    /// False when any of the three is missing, the key cannot be read (logged "Error loading key:
    /// %@") or the signature does not verify.
    static bool verifyData(const QByteArray& data, const QByteArray& publicKey,
                           const QByteArray& signature);
    /// Runs `block`: a block handed on as one object, where a caller can only pass one.
    static void runBlockSelector(const std::function<void()>& block) {
        if (block) {
            block();
        }
    }

    // Texts and numbers.
    static QString formatByteCount(double bytes);
    static QString formatByteRate(double bytesPerSecond);
    /// Percent-encodes each character of "!*'();:@&=+$,/?%#[]"; everything else stays.
    static QString urlEncodeString(const QString& text);
    static bool isNumericString(const QString& text);
    static QString removeNonASCIICharactersFromString(const QString& text);
    /// [before the first `separator`, the rest beginning with it]; none when it does not occur.
    static std::optional<QStringList> splitStringOnce(const QString& text,
                                                      const QString& separator);
    static QString dataToHexString(const QByteArray& data);
    /// The longest start of `text` whose UTF-8 form has at most `bytes` bytes, cut between
    /// characters (a character of two UTF-16 units stays whole).
    static QString leftWithinUTF8Bytes(const QString& text, qsizetype bytes);

    // Hashes, as lower-case hexadecimal; the "ForString" forms hash the UTF-8 bytes.
    static QString generateHashMD5(const QByteArray& data);
    static QString generateHashSHA1(const QByteArray& data);
    static QString generateHashSHA1ForString(const QString& text);
    static QString generateHashSHA256(const QByteArray& data);
    static QString generateHashSHA256ForString(const QString& text);
    static QByteArray MD5Hash(const QByteArray& data);

    // Ciphers: AES in CBC mode with PKCS#7 padding; none when the cipher fails.
    static std::optional<QByteArray> AES256EncryptData(const QByteArray& data, const QString& key);
    static std::optional<QByteArray> AES128EncryptData(const QByteArray& data, const QByteArray& iv,
                                                       const QByteArray& key);
    static std::optional<QByteArray> AES128DecryptData(const QByteArray& data, const QByteArray& iv,
                                                       const QByteArray& key);
    static std::optional<QByteArray> AES256DecryptData(const QByteArray& data, const QByteArray& iv,
                                                       const QByteArray& key);
    /// OpenSSL "enc" key derivation (MD5, one round); the bare ciphertext, without header.
    static std::optional<QByteArray> AES128OpenSSLEncryptData(const QByteArray& data,
                                                              const QString& password,
                                                              const QByteArray& salt = {});
    /// Data in the "enc" layout, with ("Salted__" + 8-byte salt) or without its salt header.
    static std::optional<QByteArray> AES128DecryptOpenSSLData(const QByteArray& data,
                                                              const QString& password);
    /// A file in the "enc" layout; the salt header is required.
    static std::optional<QByteArray> AES256DecryptOpenSSLFile(const QString& path,
                                                              const QString& password);
};
