/*
 * Keeps connection profiles up to date from an HTTPS feed. A check starts from the hourly timer,
 * the program's start or a VPN connection; a worker finds the route to the feed's host, and the
 * main thread then decides whether a request is due. One request runs at a time, first for the
 * feed and then, when it offers a higher version, for the package, which a second worker unpacks
 * and hands to the apply hook. Workers get copies and a weak pointer, never fields, so the client
 * must be owned by a shared_ptr. The stored times and version carry the state between runs.
 */
#include "app/core/updates/VPPConnectionUpdate.h"

#include "app/core/certificates/Certificate.h"
#include "app/core/desktop/QFNetworkUtilities.h"
#include "app/core/keychain/QFKeychain.h"
#include "app/core/support/QFUtilities.h"
#include "app/core/updates/ConnectionUpdateFeed.h"
#include "app/core/updates/ConnectionUpdatePackage.h"
#include "framework/config/preferences/QFPreferences.h"
#include "framework/core/QFLog.h"

#include <QAuthenticator>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QSslConfiguration>

#include <thread>

namespace {

const QString kSubsystem = QStringLiteral("app.update");
const QString kKeychainProtocol = QStringLiteral("updt");
const QString kKeychainConnection = QStringLiteral("ConnectionAutoUpdate");
// In seconds, the unit of the epoch times from the `now` hook that these are compared with.
constexpr qint64 kHour = 3600;
constexpr qint64 kDay = 86400;
// Qt aborts the transfer when no bytes move for this long; it does not limit the length of a whole
// download that keeps moving.
constexpr int kRequestTimeoutMs = 10'000;

std::shared_ptr<QFPreferences> settings() {
    return QFPreferences::userPreferences();
}

qint64 storedTime(const char* key) {
    // A negative stored value reads as 0, which `decideCheck` takes as "never checked".
    return std::max<qint64>(0, settings()->integerForKey(QString::fromLatin1(key)));
}

/// Runs `work` on the main thread while `client` lives.
void onMainThread(const std::weak_ptr<VPPConnectionUpdate>& client,
                  std::function<void(VPPConnectionUpdate&)> work) {
    // The call is queued, so `work` runs later from the event loop. The weak pointer is locked
    // there and not on the worker, so a worker never holds the last reference and the client's
    // timer and network objects are not destroyed off their thread.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [client, work = std::move(work)] {
            if (const auto held = client.lock()) {
                work(*held);
            }
        },
        Qt::QueuedConnection);
}

} // namespace

VPPConnectionUpdate::CheckDecision VPPConnectionUpdate::decideCheck(qint64 now,
                                                                    qint64 lastUpdateCheck,
                                                                    qint64 lastSuccessfulCheck,
                                                                    bool throughTunnel) {
    // A last check in the future, after the clock was set back, gives a negative difference and
    // also ends here until the clock has caught up.
    if (now - lastUpdateCheck < kHour) {
        return {};
    }
    if (throughTunnel) {
        // In whole seconds this means at least a day: 86400 since the last readable feed is due,
        // 86399 is not.
        return {now - lastSuccessfulCheck > kDay - 1, std::nullopt};
    }
    if (now - lastSuccessfulCheck < 3 * kDay) {
        return {};
    }
    // Reached without a tunnel when the last success is at least three days back, as on first use.
    // The new times pass the hour rule at once, but the success is one day old: a tunnel check is
    // then due (86400 > 86399), while one without a tunnel has two more days to go.
    if (lastUpdateCheck == 0) {
        // Never checked: the first check waits an hour and counts as a day-old success.
        return {false, std::make_pair(now - kHour, now - kDay)};
    }
    return {true, std::nullopt};
}

// The match is exact after trimming: "tun0" becomes "tun" and "utun3" becomes "utun", both
// tunnels, while "wlan0" becomes "wlan" and "tunnel0" becomes "tunnel", which are not. An empty
// name, meaning no route, is no tunnel.
bool VPPConnectionUpdate::isTunnelInterface(const QString& name) {
    QString trimmed = name;
    while (!trimmed.isEmpty() && trimmed.front().isDigit()) {
        trimmed.remove(0, 1);
    }
    while (!trimmed.isEmpty() && trimmed.back().isDigit()) {
        trimmed.chop(1);
    }
    return trimmed == QStringLiteral("tun") || trimmed == QStringLiteral("tap") ||
           trimmed == QStringLiteral("ppp") || trimmed == QStringLiteral("utun");
}

QString VPPConnectionUpdate::feedHost(const QString& address) {
    return address.split(QLatin1Char('/')).value(2);
}

std::shared_ptr<VPPConnectionUpdate> VPPConnectionUpdate::connectionUpdate(Hooks hooks) {
    return std::make_shared<VPPConnectionUpdate>(std::move(hooks));
}

VPPConnectionUpdate::VPPConnectionUpdate(Hooks hooks) : m_hooks(std::move(hooks)) {
    // `now` and `routeInterface` are called without a check later, so they must be filled here.
    // The other function hooks may stay empty and are tested where they are used.
    if (!m_hooks.now) {
        m_hooks.now = [] { return QDateTime::currentSecsSinceEpoch(); };
    }
    if (!m_hooks.routeInterface) {
        m_hooks.routeInterface = [](const QString& host) {
            return QFNetworkUtilities::getRouteForAddress(host).second;
        };
    }
    // Read once: `reloadPreferences` fetches the times and the version again but not the address,
    // so a changed address needs a new client.
    m_xmlFileAddress = settings()->stringForKey(QString::fromLatin1(kAddressKey));
    reloadPreferences();
    m_checkTimer.setInterval(std::chrono::seconds(kHour));
    connect(&m_checkTimer, &QTimer::timeout, this, &VPPConnectionUpdate::performCheck);
    m_checkTimer.start();
    connect(&m_network, &QNetworkAccessManager::authenticationRequired, this,
            &VPPConnectionUpdate::authenticationRequired);
}

VPPConnectionUpdate::~VPPConnectionUpdate() {
    if (m_reply) {
        // Disconnect before aborting: `abort` makes the reply emit `finished`, which would
        // otherwise call back into a client that is being destroyed.
        m_reply->disconnect(this);
        m_reply->abort();
    }
}

void VPPConnectionUpdate::reloadPreferences() {
    m_lastUpdateCheck = storedTime(kLastCheckKey);
    m_lastSuccessfulCheck = storedTime(kLastSuccessfulCheckKey);
    m_currentVersion = storedTime(kVersionKey);
}

void VPPConnectionUpdate::updatePreferences() const {
    settings()->setInteger(m_lastUpdateCheck, QString::fromLatin1(kLastCheckKey));
    settings()->setInteger(m_lastSuccessfulCheck, QString::fromLatin1(kLastSuccessfulCheckKey));
    settings()->setInteger(m_currentVersion, QString::fromLatin1(kVersionKey));
}

void VPPConnectionUpdate::programHasStarted() {
    performCheck();
}

void VPPConnectionUpdate::vpnHasConnected() {
    // With `this` as context, the pending shot is dropped when the client is destroyed during the
    // delay.
    QTimer::singleShot(m_hooks.connectedDelay, this, &VPPConnectionUpdate::performCheck);
}

void VPPConnectionUpdate::performCheck() {
    // This return and the next one end quietly, without `checkFinished`; a watcher must not wait
    // for an outcome of every call. The hourly timer tries again.
    if (!m_xmlFileAddress.startsWith(QStringLiteral("https://"))) {
        return;
    }
    if (m_hooks.connectionInConnectingState && m_hooks.connectionInConnectingState()) {
        return;
    }
    const QString host = feedHost(m_xmlFileAddress);
    // The hook is copied into the thread so that the look-up reads no field. It runs off the main
    // thread and must be fit for that.
    std::thread([weak = weak_from_this(), route = m_hooks.routeInterface, host] {
        bool throughTunnel = false;
        // An exception leaving a thread's function would end the program. After a failed look-up
        // `throughTunnel` stays false, so the longer three-day rule applies.
        try {
            throughTunnel = isTunnelInterface(route(host));
        } catch (const std::exception& error) {
            QFLog::error(
                kSubsystem,
                QStringLiteral("route to %1: %2").arg(host, QString::fromUtf8(error.what())));
        }
        onMainThread(weak, [throughTunnel](VPPConnectionUpdate& client) {
            client.checkWithRoute(throughTunnel);
        });
    }).detach();
}

void VPPConnectionUpdate::checkWithRoute(bool throughTunnel) {
    // Decided here and not on the worker, so it uses the times as they stand after the look-up,
    // including those a request has stored meanwhile.
    const CheckDecision decision =
        decideCheck(m_hooks.now(), m_lastUpdateCheck, m_lastSuccessfulCheck, throughTunnel);
    if (decision.newTimes) {
        m_lastUpdateCheck = decision.newTimes->first;
        m_lastSuccessfulCheck = decision.newTimes->second;
        updatePreferences();
    }
    if (!decision.fetch) {
        Q_EMIT checkFinished(QStringLiteral("not due"));
        return;
    }
    startRequest(QUrl(m_xmlFileAddress), Stage::Feed);
}

void VPPConnectionUpdate::startRequest(const QUrl& url, Stage stage) {
    // A new request replaces the running one. Without the disconnect, the old reply's `finished`
    // would arrive while it is still `m_reply` and be booked as a failed attempt.
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
    }
    m_stage = stage;
    // `m_stage` is cleared when the reply finishes; this copy and the URL outlive it, so that
    // `sendUsernameAndPassword` can repeat the request.
    m_requestStage = stage;
    m_requestURL = url;
    m_challengeFailedBefore = false;
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setTransferTimeout(kRequestTimeoutMs);
    // The server is judged by the application's own trust rules once the handshake is done and
    // before the request goes out (`requestEncrypted`), not by Qt's.
    QSslConfiguration tls = request.sslConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    request.setSslConfiguration(tls);
    m_reply = m_network.get(request);
    QNetworkReply* reply = m_reply;
    connect(reply, &QNetworkReply::encrypted, this, [this, reply] { requestEncrypted(reply); });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { requestFinished(reply); });
}

void VPPConnectionUpdate::requestEncrypted(QNetworkReply* reply) {
    QByteArray pem;
    for (const QSslCertificate& member : reply->sslConfiguration().peerCertificateChain()) {
        pem += member.toPem();
    }
    const auto chain = Certificate::withPEMData(pem);
    const QString host = reply->url().host();
    // An empty or unreadable chain counts as untrusted. The abort ends the reply without an HTTP
    // status, so `requestFinished` reports "request failed" and, for the feed, the attempt counts
    // towards the hourly limit.
    if (!chain || chain->isTrustedBySystemForHostName(host, false, QStringLiteral("Tolvane"),
                                                      m_hooks.additionalTrustedCA) !=
                      CertificateTrustState::trusted) {
        QFLog::warning(kSubsystem, QStringLiteral("server %1 is not trusted").arg(host));
        reply->abort();
    }
}

void VPPConnectionUpdate::requestFinished(QNetworkReply* reply) {
    // We are inside a signal of this reply, so it must not be deleted directly.
    reply->deleteLater();
    if (reply != m_reply) {
        return;
    }
    // Both fields are cleared before the handlers run, because a feed reply may start the package
    // request, which sets them anew.
    m_reply = nullptr;
    const Stage stage = std::exchange(m_stage, Stage::Idle);
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QByteArray body = reply->readAll();
    if (!status.isValid()) {
        // No reply at all: a feed attempt counts; a failed download changes no time.
        QFLog::info(
            kSubsystem,
            QStringLiteral("connection update request failed: %1").arg(reply->errorString()));
        if (stage == Stage::Feed) {
            m_lastUpdateCheck = m_hooks.now();
        }
        updatePreferences();
        Q_EMIT checkFinished(QStringLiteral("request failed"));
        return;
    }
    if (stage == Stage::Feed) {
        versionCheckFinishedLoading(status.toInt(), body);
    } else {
        downloadZipFinishedLoading(body);
    }
}

void VPPConnectionUpdate::versionCheckFinishedLoading(int status, const QByteArray& body) {
    const std::optional<ConnectionUpdateFeed> feed = ConnectionUpdateFeed::feedWithData(body);
    const qint64 now = m_hooks.now();
    // Set before the reply is judged, so an unusable feed also holds off the next check for an
    // hour. The success time below moves for a readable feed even when its package is later
    // refused.
    m_lastUpdateCheck = now;
    if (status != 200 || !feed) {
        updatePreferences();
        Q_EMIT checkFinished(QStringLiteral("feed unusable"));
        return;
    }
    m_lastSuccessfulCheck = now;
    updatePreferences();
    // With version 5 stored, a feed offering 5 or 4 ends here, and 6 goes on to the download.
    if (m_currentVersion >= feed->version) {
        Q_EMIT checkFinished(QStringLiteral("up to date"));
        return;
    }
    if (!feed->packageAddress.startsWith(QStringLiteral("https://"))) {
        QFLog::notice(
            kSubsystem,
            QStringLiteral("Connection update aborted: download location not a HTTPS URL."));
        Q_EMIT checkFinished(QStringLiteral("package not HTTPS"));
        return;
    }
    QFLog::notice(kSubsystem,
                  QStringLiteral("Updated connection package detected, attempting to download"));
    // Kept apart from `m_currentVersion` until `packageApplied` reports success, so a failed
    // download or unpacking leaves the stored version alone.
    m_downloadVersion = feed->version;
    startRequest(QUrl(feed->packageAddress), Stage::Package);
}

void VPPConnectionUpdate::downloadZipFinishedLoading(const QByteArray& body) {
    std::thread([weak = weak_from_this(), body, hooks = m_hooks] {
        std::this_thread::sleep_for(hooks.unpackDelay);
        const QFResult<QString> made =
            QFUtilities::getTemporaryDirectory(QStringLiteral("TolvaneConnectionUpdate.XXXXXX"));
        if (!made) {
            QFLog::error(kSubsystem, QStringLiteral("no folder for the connection package: ") +
                                         made.error().message);
            onMainThread(weak, [](VPPConnectionUpdate& client) {
                client.packageApplied(false, QStringLiteral("no folder"));
            });
            return;
        }
        const QString& folder = made.value();
        QSaveFile file(folder + QStringLiteral("/ConnUpdate.tar.gz"));
        // The order matters: a short write must not be committed, and `QSaveFile` puts the file
        // under its final name only on `commit`. `unpack` gets the same bytes from memory, but a
        // failed write still fails the package.
        const bool written =
            file.open(QIODevice::WriteOnly) && file.write(body) == body.size() && file.commit();
        const QFResult<QString> unpacked =
            written ? ConnectionUpdatePackage::unpack(body, folder)
                    : QFResult<QString>(QFError{QStringLiteral("package"), 1,
                                                QStringLiteral("write the connection package")});
        if (!unpacked.ok()) {
            QFLog::error(kSubsystem, QStringLiteral("Invalid connection package"));
            QFLog::info(kSubsystem, unpacked.error().message);
            QDir(folder).removeRecursively();
            onMainThread(weak, [](VPPConnectionUpdate& client) {
                client.packageApplied(false, QStringLiteral("invalid package"));
            });
            return;
        }
        bool applied = false;
        try {
            // Runs on this worker, not the main thread. The folder is removed right afterwards, so
            // the hook must have copied what it needs when it returns. An unset hook or an
            // exception counts as not applied.
            applied = hooks.applyPackage && hooks.applyPackage(unpacked.value());
        } catch (const std::exception& error) {
            QFLog::error(kSubsystem, QString::fromUtf8(error.what()));
        }
        QDir(folder).removeRecursively();
        onMainThread(weak, [applied](VPPConnectionUpdate& client) {
            client.packageApplied(applied, applied ? QStringLiteral("applied")
                                                   : QStringLiteral("not applied"));
        });
    }).detach();
}

void VPPConnectionUpdate::packageApplied(bool applied, const QString& outcome) {
    // Only a package whose profiles were replaced counts: a failed one is offered again.
    if (applied) {
        m_currentVersion = m_downloadVersion;
        updatePreferences();
    } else {
        QFLog::warning(kSubsystem,
                       QStringLiteral("connection update not applied: %1").arg(outcome));
    }
    Q_EMIT checkFinished(outcome);
}

void VPPConnectionUpdate::authenticationRequired(QNetworkReply* reply,
                                                 QAuthenticator* authenticator) {
    if (reply != m_reply) {
        return;
    }
    // The flag is reset for each request, so a second challenge within one request means the
    // credentials given at the first were refused.
    if (m_challengeFailedBefore) {
        // The server refused what was given: forget it, and the request ends unanswered.
        QFKeychain::deleteUsernamePasswordWithProtocol(kKeychainProtocol, kKeychainConnection, {});
        m_sessionUser.clear();
        m_sessionPassword.clear();
        return;
    }
    m_challengeFailedBefore = true;
    // Credentials already held for this session go before those in the keychain.
    if (m_sessionUser.isEmpty()) {
        if (const auto stored = QFKeychain::usernamePasswordWithProtocol(kKeychainProtocol,
                                                                         kKeychainConnection, {})) {
            m_sessionUser = stored->username;
            m_sessionPassword = stored->password;
        }
    }
    if (!m_sessionUser.isEmpty()) {
        authenticator->setUser(m_sessionUser);
        authenticator->setPassword(m_sessionPassword);
        return;
    }
    // The authenticator stays empty, so this request ends without credentials while the prompt is
    // open; the answer starts a new one.
    if (m_hooks.askForCredentials) {
        m_hooks.askForCredentials(shared_from_this());
    }
}

void VPPConnectionUpdate::sendUsernameAndPassword(const QString& username,
                                                  const QString& password) {
    m_sessionUser = username;
    m_sessionPassword = password;
    // The request the prompt was shown for ended unanswered: it goes again with the answer.
    if (!m_requestURL.isEmpty()) {
        // Goes straight to the request, past `decideCheck`: the unanswered attempt has just set
        // the last check time, and the hour rule would refuse the retry.
        startRequest(m_requestURL, m_requestStage);
    }
}
