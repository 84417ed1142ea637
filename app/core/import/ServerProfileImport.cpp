/*
 * Fetches a connection profile over HTTP or HTTPS and passes it on as a temporary file.
 * importFromServerClicked turns the typed address into a URL and remembers the server; send starts
 * the request, and replyFinished goes to handleReply when an HTTP status came back and to
 * handleFailure when none did. A 401 may carry a challenge, which sendChallengeResponse answers
 * through send again, emptying the remembered server first. A refused certificate is recorded by
 * replySslErrors, shown once the request has ended, and allowed by certificateTrustSheetDidEnd in
 * a set that outlives the object, so a new first request can pass.
 */
#include "app/core/import/ServerProfileImport.h"

#include "app/core/import/ServerAddressText.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "app/core/support/QFUtilities.h"
#include "framework/core/QFLog.h"

#include <QCryptographicHash>
#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <QSslConfiguration>
#include <QStringDecoder>

namespace {

const QString kSubsystem = QStringLiteral("import");
const QString kPage = QStringLiteral("/rest/GetUserlogin");

/// Host and certificate digest pairs the user chose to continue with; main thread only.
QSet<QString>& allowedCertificates() {
    // Built at first use and shared by every ServerProfileImport object, so a choice made through
    // one sheet still holds in the next.
    static QSet<QString> allowed;
    return allowed;
}

// Host names ignore case, so the host is lowered. The line feed cannot occur in the hex digest and
// keeps the two parts apart: host VPN.example and a digest starting 9f 02 give "vpn.example", a
// line feed, then "9f02" and the rest.
QString allowedKey(const QString& host, const QByteArray& digest) {
    return host.toLower() + QLatin1Char('\n') + QString::fromLatin1(digest.toHex());
}

void alert(const QString& titleKey, const QString& textKey) {
    QFUtilities::displayAlertWithTitle(QFLocalizedStrings::text(titleKey),
                                       QFLocalizedStrings::text(textKey));
}

} // namespace

ServerProfileImport::ServerProfileImport(ServerProfileImportView& view, ImportFile importFile)
    : m_view(view), m_importFile(std::move(importFile)),
      m_network(std::make_unique<QNetworkAccessManager>()) {}

// abort emits finished before it returns, which would call replyFinished on an object being
// destroyed; the signals are cut first. The reply itself is a child of m_network and goes with it.
ServerProfileImport::~ServerProfileImport() {
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
    }
}

// Takes effect from the next send; a request already running keeps the configuration it started
// with.
void ServerProfileImport::addCaCertificates(const QList<QSslCertificate>& certificates) {
    m_extraCaCertificates += certificates;
}

void ServerProfileImport::clearAllowedCertificates() {
    allowedCertificates().clear();
}

bool ServerProfileImport::offers(Operation operation) const {
    return operation == Operation::sendChallengeResponse || operation == Operation::disconnect;
}

void ServerProfileImport::importFromServerClicked(const QString& address, const QString& user,
                                                  const QString& password) {
    QString rest = address.trimmed();
    if (rest.isEmpty()) {
        alert(QStringLiteral("SRVIMPORTNOADDRESS"), QStringLiteral("SRVIMPORTNOADDRESSDESC"));
        return;
    }
    QString scheme = QStringLiteral("https://");
    qint64 port = 443;
    if (rest.startsWith(QStringLiteral("https://"))) {
        rest.remove(0, 8);
    } else if (rest.startsWith(QStringLiteral("http://"))) {
        rest.remove(0, 7);
        scheme = QStringLiteral("http://");
        port = 80;
    }
    // An IPv6 literal comes in brackets; a port, when given, must be one.
    const std::optional<ServerAddressText::Parts> parts = ServerAddressText::split(rest);
    if (!parts || parts->host.isEmpty() ||
        (!parts->ports.isEmpty() && !ServerAddressText::isPort(parts->ports.first()))) {
        alert(QStringLiteral("SRVIMPORTNOADDRESS"), QStringLiteral("SRVIMPORTNOADDRESSDESC"));
        return;
    }
    // Only the first port is checked and used: "vpn.example:943:1194" connects to 943. isPort has
    // already bounded it, so toInt cannot fail here.
    if (!parts->ports.isEmpty()) {
        port = parts->ports.first().toInt();
    }
    if (user.isEmpty()) {
        alert(QStringLiteral("SRVIMPORTNOUSERNAME"), QStringLiteral("SRVIMPORTNOUSERNAMEDESC"));
        return;
    }
    // Stored only after every check has passed. A challenge answer must reach the same server, and
    // sendChallengeResponse rebuilds its URL from these three.
    m_importServer = parts->host;
    m_importServerHttpType = scheme;
    m_importServerPort = port;
    const QUrl url(QStringLiteral("%1@%2:%3%4")
                       .arg(scheme, ServerAddressText::hostForDisplay(parts->host))
                       .arg(port)
                       .arg(kPage));
    send(url, QFUtilities::urlEncodeString(user), QFUtilities::urlEncodeString(password));
}

void ServerProfileImport::sendChallengeResponse(const QString& username, const QString& response,
                                                const QString& reference) {
    // An empty server means that no first request is waiting for an answer, so there is nowhere to
    // send one.
    if (m_importServer.isEmpty()) {
        return;
    }
    const QUrl url(
        QStringLiteral("%1%2:%3%4")
            .arg(m_importServerHttpType, ServerAddressText::hostForDisplay(m_importServer))
            .arg(m_importServerPort)
            .arg(kPage));
    // Cleared before sending, so a second challenge is an authentication failure.
    clearImportFields();
    // The two-argument arg fills both places in one pass, so a "%2" inside the server's reference
    // is not taken for a place marker. Reference "s1" and response "123456" give the password
    // "CRV1::s1::123456"; an empty response leaves it ending in "::".
    send(url, username, QStringLiteral("CRV1::%1::%2").arg(reference, response));
}

// The view was told of a running request by the first send and handleReply did not end it while
// the prompt was open, so a dismissed prompt has to.
void ServerProfileImport::disconnect() {
    m_view.setRequestRunning(false);
}

void ServerProfileImport::send(const QUrl& url, const QString& user, const QString& password) {
    // Kept as a member because the log line and the trust sheet need the URL after the reply is
    // done.
    m_request = QNetworkRequest(url);
    m_request.setTransferTimeout(static_cast<int>(m_timeout.count()));
    // The credentials go to this server only: a redirect is an answer, not a new destination.
    m_request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                           QNetworkRequest::ManualRedirectPolicy);
    m_request.setRawHeader("Authorization",
                           "Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64());
    if (!m_extraCaCertificates.isEmpty()) {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.addCaCertificates(m_extraCaCertificates);
        m_request.setSslConfiguration(configuration);
    }
    // Dropped for each request, so handleFailure sees only a refusal that belongs to this one.
    m_untrustedChain.clear();
    m_untrustedDigest.clear();
    m_untrustedHost.clear();
    m_view.setRequestRunning(true);
    m_reply = m_network->get(m_request);
    connect(m_reply, &QNetworkReply::finished, this, &ServerProfileImport::replyFinished);
    connect(m_reply, &QNetworkReply::sslErrors, this, &ServerProfileImport::replySslErrors);
}

void ServerProfileImport::replySslErrors(const QList<QSslError>& errors) {
    if (!m_reply) {
        return;
    }
    const QList<QSslCertificate> chain = m_reply->sslConfiguration().peerCertificateChain();
    // Without a chain there is no certificate to offer, and the request ends as an ordinary
    // failure.
    if (chain.isEmpty()) {
        return;
    }
    const QByteArray digest = chain.first().digest(QCryptographicHash::Sha256);
    const QString host = m_reply->url().host();
    if (allowedCertificates().contains(allowedKey(host, digest))) {
        // Covers just the errors listed here. On the path below nothing is ignored, so the
        // handshake fails and finished follows with no HTTP status.
        m_reply->ignoreSslErrors(errors);
        return;
    }
    m_untrustedDigest = digest;
    m_untrustedHost = host;
    for (const QSslCertificate& certificate : chain) {
        m_untrustedChain.append(certificate.toDer());
    }
}

void ServerProfileImport::replyFinished() {
    QNetworkReply* reply = m_reply;
    // Emptied before the result is handled: handleReply may call send, which stores a new reply
    // here that must not be overwritten.
    m_reply = nullptr;
    if (!reply) {
        return;
    }
    reply->deleteLater();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Any status counts as an answer, even one that Qt also reports as an error, such as 401.
    if (status.isValid()) {
        handleReply(status.toInt(), reply->readAll());
        return;
    }
    QFLog::notice(
        kSubsystem,
        QStringLiteral("import from %1: %2").arg(m_request.url().host(), reply->errorString()));
    handleFailure();
}

void ServerProfileImport::handleReply(int status, const QByteArray& body) {
    if (status == 401) {
        // "CRV1:R,E:s1:Ym9i:Enter code" yields the flags R and E, state "s1", user "bob" from
        // Base64, and the text "Enter code". The last group runs to the closing tag, so the text
        // may itself contain colons.
        static const QRegularExpression challenge(
            QStringLiteral("<Message>CRV1:(.+?):(.+?):(.+?):(.+?)</Message>"));
        const QRegularExpressionMatch match = challenge.match(QString::fromUtf8(body));
        // The server fields are empty once a challenge has been answered, which sends a second one
        // to the alert below.
        if (match.hasMatch() && !m_importServer.isEmpty()) {
            const QStringList flags = match.captured(1).split(QLatin1Char(','));
            const QString state = match.captured(2);
            const auto decodedUser = QByteArray::fromBase64Encoding(
                match.captured(3).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
            QStringDecoder decoder(QStringDecoder::Utf8);
            // The decoder does its work on the conversion to QString, so hasError has a meaning
            // only after this line.
            const QString user = decodedUser ? decoder.decode(*decodedUser) : QString();
            // A user name that is not text cannot be sent back as the server wrote it.
            if (decodedUser && !decoder.hasError()) {
                if (flags.contains(QStringLiteral("R"))) {
                    m_view.askForChallengeResponse(user, state, match.captured(4));
                } else {
                    sendChallengeResponse(user, QString(), state);
                }
                // The import goes on, with a prompt or a new request, so finishRequest must not
                // run.
                return;
            }
            QFLog::notice(kSubsystem, QStringLiteral("the challenge's user name is not UTF-8"));
        }
        alert(QStringLiteral("SRVIMPORTAUTHFAILED"), QStringLiteral("SRVIMPORTAUTHFAILEDDESC"));
    } else if (status == 200) {
        if (const QFStatus imported = importProfile(body); imported.failed()) {
            // Nothing reached the import: the sheet stays for another try, as after any failure.
            QFLog::error(kSubsystem, imported.error().message);
            QFUtilities::displayAlertWithTitle(
                QFLocalizedStrings::text(QStringLiteral("The Connection Could Not Be Imported")),
                imported.error().message);
        } else {
            m_view.importSucceeded();
        }
    } else {
        alert(QStringLiteral("SRVIMPORTFAILED"), QStringLiteral("SRVIMPORTFAILEDDESC"));
    }
    finishRequest();
}

QFStatus ServerProfileImport::importProfile(const QByteArray& body) {
    const QFResult<QString> folder =
        QFUtilities::getTemporaryDirectory(QStringLiteral("TolvaneImport.XXXXXX"));
    if (!folder) {
        return folder.error();
    }
    const QString path = folder.value() + QStringLiteral("/config.conf");
    QSaveFile file(path);
    // Each step runs only if the one before succeeded, so commit, which puts the file in place
    // under its final name, is reached only with the whole body written.
    const bool written = file.open(QIODevice::WriteOnly) && file.write(body) == body.size() &&
                         file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                             QFileDevice::ReadGroup | QFileDevice::ReadOther) &&
                         file.commit();
    if (!written) {
        const QString reason = file.errorString();
        QDir(folder.value()).removeRecursively();
        return QFError{
            QStringLiteral("import"), 1,
            QStringLiteral("The profile could not be written to %1: %2.").arg(path, reason)};
    }
    // The import reports a profile it cannot use itself.
    m_importFile(path);
    QDir(folder.value()).removeRecursively();
    return {};
}

void ServerProfileImport::handleFailure() {
    if (!m_untrustedChain.isEmpty()) {
        // The request is ended before the trust sheet appears. finishRequest leaves the recorded
        // certificate alone, since certificateTrustSheetDidEnd still needs it.
        finishRequest();
        m_view.showCertificateTrustSheet(m_request.url(), m_untrustedChain);
        return;
    }
    alert(QStringLiteral("SRVIMPORTFAILED"), QStringLiteral("SRVIMPORTFAILEDDESC"));
    finishRequest();
}

bool ServerProfileImport::certificateTrustSheetDidEnd(int returnCode) {
    if (returnCode != 1 || m_untrustedDigest.isEmpty()) {
        return false;
    }
    allowedCertificates().insert(allowedKey(m_untrustedHost, m_untrustedDigest));
    return true;
}

bool ServerProfileImport::cancelImportConnectionFromServer() {
    if (!m_reply) {
        return false;
    }
    QNetworkReply* reply = m_reply;
    m_reply = nullptr;
    // abort emits finished at once; with the signals cut first, a cancel raises no failure alert.
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
    m_view.setRequestRunning(false);
    return true;
}

void ServerProfileImport::clearImportFields() {
    m_importServer.clear();
    m_importServerHttpType.clear();
    m_importServerPort = 0;
}

void ServerProfileImport::finishRequest() {
    clearImportFields();
    m_view.setRequestRunning(false);
}
