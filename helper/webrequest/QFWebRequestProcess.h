/** @brief The helper's side of a web request: runs the web-request child and reads its answer. */
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <optional>

/// Starts the helper program again as "-webRequest" "YES" with exactly four environment entries
/// (WR_FD, WR_INT, WR_MSS, WR_URL), the filter descriptor inherited open and standard output on
/// a pipe, and reads the one JSON object the child prints. The whole run has a deadline: a child
/// that is still running then is killed and the run fails, so a slow server never holds the
/// caller longer than that.
///
/// Thread contract: any thread; each run is independent. The caller runs it off any queue that
/// must stay responsive.
class QFWebRequestProcess {
public:
    static constexpr std::chrono::seconds kDefaultDeadline{150};

    struct Request {
        QString program; ///< the helper program's path
        QUrl url;
        QString interfaceName; ///< the tunnel device
        int mss = 0;
        int fd = -1; ///< the helper's end of the socket filter
        /// When this descriptor becomes readable the run is given up and the child killed, as at
        /// the deadline; -1: none.
        int cancelFd = -1;
    };

    /// The child's object when it printed a dictionary holding "url", "statusCode", "headers"
    /// and "data"; nothing for any failure (bad request, pipe or fork failure, no output, other
    /// output, deadline passed, cancelled).
    static std::optional<QJsonObject> run(const Request& request,
                                          std::chrono::milliseconds deadline = kDefaultDeadline);
    /// The child's environment, in order.
    static QStringList environment(const Request& request);
    /// The child's output when it is an acceptable answer.
    static std::optional<QJsonObject> parseAnswer(const QByteArray& output);
};
