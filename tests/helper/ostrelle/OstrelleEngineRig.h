/** @brief The vendor engine against the independent test server, in two network namespaces. */
#pragma once

#include "helper/connections/QFHelperConnections.h"
#include "helper/ostrelle/QFOstrelleConnection.h"

#include "tests/helper/connections/RecordingVPNDelegate.h"
#include "tests/servers/ostrelle/support/OstrelleServerProcess.h"
#include "tests/servers/ostrelle/support/TestCertificates.h"
#include "tests/servers/ostrelle/support/TestNamespacePair.h"
#include "tests/support/Eventually.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

/// What the application answers. Unset fields leave the request unanswered.
struct OstrelleAnswers {
    std::optional<QString> token = QString();
    std::optional<std::pair<QString, QString>> credentials =
        std::pair{QStringLiteral("alice"), QStringLiteral("s3cret&=x y")};
    /// "ok" for the trusted chain, "fail" for any other; or this fixed text when set.
    std::optional<QString> certificateVerdict;
    /// How many certificate questions get an answer (the rest are left waiting); -1: all.
    int certificateAnswers = -1;
    QString identityPEM;
    std::optional<std::pair<QString, QString>> proxyCredentials;
};

/// The session token that the server takes when started with "--accept-token".
inline const QString kToken = QStringLiteral("0123456789abcdef0123456789abcdef");

/// Answers that hand the engine that token, so that it never logs in.
inline OstrelleAnswers tokenAnswers() {
    OstrelleAnswers answers;
    answers.token = kToken;
    return answers;
}

/// Builds the namespaces, certificates and server in the constructor; starts the engine in the
/// client namespace on `start`. Needs root: check `ready()` (tests skip otherwise).
class OstrelleEngineRig {
public:
    explicit OstrelleEngineRig(const QStringList& serverArguments, bool untrustedServer = false) {
        if (::geteuid() != 0 || !namespaces.isReady() || !certificates.isReady()) {
            return;
        }
        const QString certificate = untrustedServer ? certificates.untrustedCertificate()
                                                    : certificates.serverCertificate();
        const QString key =
            untrustedServer ? certificates.untrustedKey() : certificates.serverKey();
        QStringList arguments{QStringLiteral("--user"), QStringLiteral("alice"),
                              QStringLiteral("--password"), QStringLiteral("s3cret&=x y")};
        arguments += serverArguments;
        server = std::make_unique<OstrelleServerProcess>(namespaces.serverNamespace(), certificate,
                                                         key, arguments);
        QFile trusted(certificates.serverCertificate());
        if (trusted.open(QIODevice::ReadOnly)) {
            trustedPEM = withoutSpace(QString::fromLatin1(trusted.readAll()));
        }
        m_ready = server->waitUntilListening();
    }

    ~OstrelleEngineRig() {
        if (connection) {
            inClient([&] { connection->disconnect(); });
            connection->waitForSessionThread();
        }
    }

    bool ready() const { return m_ready; }

    /// PEM texts compared without their line breaks (the engine writes "\r\n" inside blocks).
    static QString withoutSpace(QString text) {
        static const QRegularExpression space(QStringLiteral("\\s"));
        return text.remove(space);
    }

    void start(const OstrelleAnswers& answers, const QString& extraConfiguration = QString()) {
        const QString text =
            QStringLiteral("remote %1\nwebport %2\nport 10444\n").arg(remote).arg(webPort) +
            extraConfiguration;
        connection = std::static_pointer_cast<QFOstrelleConnection>(QFOstrelleConnection::factory(
            timing)(QFVPNConfiguration::configurationWithData<QFOstrelleConfiguration>(text)));
        connection->setDelegate(delegate);
        const QString trusted = trustedPEM;
        auto certificatesAnswered = std::make_shared<std::atomic<int>>(0);
        delegate->setResponder(
            [answers, trusted, certificatesAnswered](const RecordingVPNDelegate::Request& request,
                                                     QFVPNConnection& c) {
                if (request.reference == QStringLiteral("auth_token") && answers.token) {
                    c.sendString(*answers.token, request.reference);
                } else if (request.reference == QStringLiteral("auth_token_login") &&
                           answers.credentials) {
                    c.sendUsername(answers.credentials->first, answers.credentials->second,
                                   request.reference);
                } else if (request.reference == QStringLiteral("server_cert_verify") &&
                           (answers.certificateAnswers < 0 ||
                            (*certificatesAnswered)++ < answers.certificateAnswers)) {
                    const QString verdict = answers.certificateVerdict.value_or(
                        withoutSpace(request.data).contains(trusted) ? QStringLiteral("ok")
                                                                     : QStringLiteral("fail"));
                    c.sendString(verdict, request.reference);
                } else if (request.reference == QStringLiteral("http_proxy") &&
                           answers.proxyCredentials) {
                    c.sendUsername(answers.proxyCredentials->first,
                                   answers.proxyCredentials->second, request.reference);
                } else if (request.reference == QStringLiteral("client_identity")) {
                    c.sendString(answers.identityPEM, request.reference);
                }
            });
        inClient([&] { connection->connect(); });
    }

    bool waitForState(qint64 state, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return eventually([&] { return delegate->states().contains(state); }, limit);
    }
    bool waitForEnd(std::chrono::milliseconds limit = std::chrono::seconds(40)) {
        const bool ended = eventually([&] { return delegate->ended(); }, limit);
        if (ended && connection) {
            connection->waitForSessionThread();
        }
        return ended;
    }

    /// Runs `work` on this thread inside the client namespace.
    bool inClient(const std::function<void()>& work) {
        return runInNamespace(namespaces.clientNamespace(), work);
    }
    /// A TCP connection through the tunnel: `client` in the client namespace, connected to
    /// `accepted` on the server's tunnel address and `port`, both with a 20 s receive limit. False
    /// (nothing left open) when any step fails.
    bool connectThroughTunnel(quint16 port, int& client, int& accepted) {
        int listener = -1;
        runInNamespace(namespaces.serverNamespace(),
                       [&] { listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
        client = -1;
        inClient([&] { client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, "10.213.0.1", &address.sin_addr);
        const int one = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        accepted = -1;
        if (listener >= 0 && client >= 0 &&
            ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listener, 1) == 0 &&
            ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            accepted = ::accept(listener, nullptr, nullptr);
        }
        ::close(listener);
        if (accepted < 0) {
            ::close(client);
            return false;
        }
        const timeval limit{20, 0};
        for (const int fd : {client, accepted}) {
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        }
        return true;
    }

    int inClientTool(const QStringList& arguments) {
        QStringList all{QStringLiteral("netns"), QStringLiteral("exec"),
                        namespaces.clientNamespace()};
        all += arguments;
        return runTool(QStringLiteral("/usr/sbin/ip"), all);
    }

    // First member, last to go: the engine's key-store entries of the tunnel it brings up and
    // takes down stay in this folder, never in the host's runtime folder.
    TemporaryRoot root;
    TestNamespacePair namespaces;
    TestCertificates certificates{TestNamespacePair::serverAddress()};
    std::unique_ptr<OstrelleServerProcess> server;
    std::shared_ptr<RecordingVPNDelegate> delegate = std::make_shared<RecordingVPNDelegate>();
    /// The engine's limits; set before `start` to shorten them.
    QFOstrelleTiming timing;
    /// Where the engine connects; set before `start` to point it elsewhere.
    QString remote = TestNamespacePair::serverAddress();
    int webPort = 443;
    std::shared_ptr<QFOstrelleConnection> connection;
    QString trustedPEM;

private:
    bool m_ready = false;
};

#define OSTRELLE_RIG_OR_SKIP(rig)                                                                  \
    do {                                                                                           \
        REQUIRE_ROOT() << "needs root for network namespaces and TUN devices";                     \
        ASSERT_TRUE((rig).ready()) << "test server did not start";                                 \
    } while (false)
