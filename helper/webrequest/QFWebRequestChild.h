/** @brief The web-request child: the helper program started with "-webRequest" "YES". */
#pragma once

#include "framework/core/QFError.h"

#include <QByteArray>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QString>
#include <QUrl>

#include <optional>

struct QFVirtualHTTPSessionResponse;

/// Drops to the unprivileged account, runs the user-space stack on the tunnel's socket filter
/// (WR_FD, WR_INT, WR_MSS, WR_URL), fetches one page under the web-request domain suffix and
/// prints one compact JSON object ("url", "statusCode", "headers", "data") without a line feed.
/// Any failure prints nothing.
///
/// Thread contract: the program's main thread, once per process.
class QFWebRequestChild {
public:
    QFWebRequestChild() = delete;

    /// Hosts a web request may reach lie under this suffix (a build setting).
    static QString domainSuffix();
    /// True when the argument list asks for the web-request mode.
    static bool isRequested(int argc, char** argv);
    /// The child's whole work; the program exits with status 0 afterwards.
    static void standaloneWebRequestProcess();

    /// When running as root: supplementary groups cleared, then the group and the user of
    /// `account`; fails unless root can no longer be regained afterwards.
    [[nodiscard]] static QFResult<bool> dropPrivileges(const QString& account);

    struct Request {
        int fd = -1;
        QString interfaceName;
        int mss = 0;
        QUrl url;
    };
    /// The request the environment describes; nothing when it is incomplete, the descriptor is
    /// not positive or the URL's host lies outside the suffix.
    static std::optional<Request> requestFromEnvironment(const QProcessEnvironment& environment);
    /// The printed object for a response.
    static QJsonObject responseObject(const QFVirtualHTTPSessionResponse& response);
    /// The body as text up to its first zero byte; "" when empty or not valid UTF-8.
    static QString bodyText(const QByteArray& body);
};
