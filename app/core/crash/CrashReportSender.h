/** @brief Posts one crash report with the user's comments to the crash-report page. */
#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>

/// The post: "product=ostrelle&platform=mac&report=<URL-safe base64 of the report text>" to the
/// address of the user setting "CrashReportAddress" (the firm's page when unset), reloading
/// without cache, within `timeout`. A post counts as sent only when the page answered with a
/// 2xx status; anything else (no network, a refused connection, the time limit, an error page)
/// is a failure that names what went wrong.
///
/// Thread contract: made and used on the thread whose event loop runs it (the main thread).
class CrashReportSender : public QObject {
    Q_OBJECT

public:
    static constexpr const char* kAddressKey = "CrashReportAddress";
    static constexpr const char* kDefaultAddress = "https://www.quillfen.com/tools/crashreport/";

    /// "Contact Email: %1\n Crash Comments: %2\n\n---\n\n%3"; an empty address or comment reads
    /// "None listed".
    static QString reportText(const QString& email, const QString& comments,
                              const QString& crashReport);
    static QByteArray postBody(const QString& reportText);
    static QUrl reportAddress();

    explicit CrashReportSender(QObject* parent = nullptr);
    ~CrashReportSender() override;

    /// Starts the post; `finished` follows once. A running post is cancelled first.
    void send(const QString& reportText);
    /// Ends a running post without `finished`.
    void cancel();
    bool isSending() const { return m_reply != nullptr; }
    /// Ten seconds; tests shorten it.
    void setTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }
    /// The status of the last reply; -1 until a response arrived.
    qint64 statusCode() const { return m_statusCode; }

Q_SIGNALS:
    /// `failure` is empty when the report was sent.
    void finished(bool sent, const QString& failure);

private:
    void replyFinished();

    QNetworkAccessManager m_network;
    QPointer<QNetworkReply> m_reply;
    qint64 m_statusCode = -1;
    std::chrono::milliseconds m_timeout{10'000};
};
