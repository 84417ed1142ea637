/*
 * Builds the form body from a report text and posts it asynchronously, one post at a time. The
 * reply held in m_reply marks a post as running; cancelling and finishing both take it out of the
 * member before acting on it, so each reply is settled once.
 */
#include "app/core/crash/CrashReportSender.h"

#include "framework/config/preferences/QFPreferences.h"
#include "framework/core/codecs/QFBase64.h"

#include <QNetworkReply>
#include <QNetworkRequest>

QString CrashReportSender::reportText(const QString& email, const QString& comments,
                                      const QString& crashReport) {
    const QString none = QStringLiteral("None listed");
    // The multi-argument arg() substitutes in one pass, so a "%1" typed in the comments stays as
    // typed; chained calls would replace it.
    return QStringLiteral("Contact Email: %1\n Crash Comments: %2\n\n---\n\n%3")
        .arg(email.isEmpty() ? none : email, comments.isEmpty() ? none : comments, crashReport);
}

QByteArray CrashReportSender::postBody(const QString& reportText) {
    // The URL-safe alphabet needs no escaping in a form value; the "=" padding is kept.
    return QByteArrayLiteral("product=ostrelle&platform=mac&report=") +
           QFBase64::base64URLSafeEncodedString(reportText.toUtf8()).toLatin1();
}

QUrl CrashReportSender::reportAddress() {
    const QString configured =
        QFPreferences::userPreferences()->stringForKey(QString::fromLatin1(kAddressKey));
    return QUrl(configured.isEmpty() ? QString::fromLatin1(kDefaultAddress) : configured);
}

CrashReportSender::CrashReportSender(QObject* parent) : QObject(parent) {}

CrashReportSender::~CrashReportSender() {
    cancel();
}

void CrashReportSender::send(const QString& reportText) {
    cancel();
    QNetworkRequest request(reportAddress());
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QStringLiteral("application/x-www-form-urlencoded"));
    request.setTransferTimeout(int(m_timeout.count()));
    // Forgets the previous post's status, so a cancelled post leaves -1.
    m_statusCode = -1;
    m_reply = m_network.post(request, postBody(reportText));
    connect(m_reply, &QNetworkReply::finished, this, &CrashReportSender::replyFinished);
}

void CrashReportSender::cancel() {
    if (const QPointer<QNetworkReply> reply = std::exchange(m_reply, nullptr)) {
        // Must precede abort(), which emits finished and would otherwise run replyFinished for a
        // cancelled post.
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
}

void CrashReportSender::replyFinished() {
    // Cleared before the signal goes out, so a slot sees isSending() false and may call send()
    // again.
    const QPointer<QNetworkReply> reply = std::exchange(m_reply, nullptr);
    if (!reply) {
        return;
    }
    reply->deleteLater();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    m_statusCode = status.isValid() ? status.toLongLong() : -1;
    QString failure;
    // Qt already reports a status such as 404 as an error, so the range test below catches those
    // it lets through, such as 304.
    if (reply->error() != QNetworkReply::NoError) {
        failure = reply->errorString();
    } else if (m_statusCode < 200 || m_statusCode > 299) {
        failure = QStringLiteral("the crash-report page answered with status %1").arg(m_statusCode);
    }
    Q_EMIT finished(failure.isEmpty(), failure);
}
