/** @brief The web request of one OpenVPN task: waits for the task's socket filter, runs the
 *  web-request child on a thread of its own and reports the outcome. */
#pragma once

#include "framework/core/QFFileDescriptor.h"
#include "helper/webrequest/QFWebRequestProcess.h"

#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

/// At most one request at a time. A taken request runs on its own thread: it asks the program
/// for the socket filter ("socket-filter enable\n") unless one is open, waits for it, runs the
/// child on the filter, asks the program to close the filter ("socket-filter disable\n") and
/// reports the outcome. It never waits on the task's message queue, so the program's private
/// notifications are answered while the child runs. The next request is taken once the program
/// has closed the filter (">CLOSESF:").
///
/// Every taken request is reported exactly once, a failure as an empty outcome: the filter that
/// never opens (or cannot be opened), the task ending (a running child is killed), the child's
/// failure or deadline.
///
/// Thread contract: every operation may be called from any thread; `Task`'s functions are called
/// from the request's thread (and `openFilter` also from `webRequest`'s caller), never with this
/// object's lock held except `openFilter`, which must not call back into this object.
class QFOpenVPNWebRequest : public std::enable_shared_from_this<QFOpenVPNWebRequest> {
    struct Tag {};

public:
    struct Timing {
        /// How long a taken request waits for the program to open the socket filter.
        std::chrono::milliseconds filterWait{std::chrono::seconds(30)};
        /// The child's whole run (it is killed then).
        std::chrono::milliseconds childDeadline{QFWebRequestProcess::kDefaultDeadline};
    };

    /// The helper's end of an open filter, as a copy the request owns, and the tunnel device.
    struct Filter {
        QFFileDescriptor descriptor;
        QString interfaceName;
    };

    /// What the request needs of its task.
    struct Task {
        /// A copy of the open filter with the device's name; nothing while no filter is open.
        std::function<std::optional<Filter>()> openFilter;
        /// False once the task is terminating or its program or management connection ended.
        std::function<bool()> alive;
        /// Writes a management command; false when it did not go out.
        std::function<bool(const QString&)> writeManagement;
        /// Hands the outcome (empty: failed) with the caller's identifier to the task's delegate;
        /// `cancel` returns only after this has returned.
        std::function<void(const std::optional<QVariantMap>&, const QString&)> report;
    };

    static std::shared_ptr<QFOpenVPNWebRequest> create(Task task);
    QFOpenVPNWebRequest(Tag, Task task);

    /// The child program; the installed helper program unless set.
    void setProgram(const QString& program);
    /// The configuration's segment size ("mssfix"); 0: derived from the tunnel's MTU.
    void setMss(int mss);
    void setTiming(Timing timing);

    /// True when the request was taken (its outcome follows through `Task::report`); false when
    /// a request is in progress, the text is no URL, or its host does not lie under the
    /// web-request domain suffix.
    bool webRequest(const QString& url, const QString& uid);
    /// The program opened the filter (">OPENSF:" answered with it).
    void filterOpened();
    /// The program asked for a filter and got none: a waiting request fails at once.
    void filterFailed();
    /// The program closed the filter (">CLOSESF:"): a reported request lets the next one in.
    void filterClosed();
    /// The task is ending: a waiting request fails, a running child is killed. Returns once the
    /// outcome has been handed to `Task::report`, or after `limit`. Later requests are refused.
    void cancel(std::chrono::milliseconds limit);

    /// True when `url` is one a request may fetch.
    static bool urlAllowed(const QUrl& url);

private:
    enum class State {
        Idle,     ///< the next request may be taken
        Waiting,  ///< taken; the thread waits for the filter
        Fetching, ///< the child runs
        Reported, ///< reported; waiting for the program to close the filter
    };

    void run(const QUrl& url, const QString& uid);
    /// The filter once open, or nothing when the request must fail (deadline, refusal, end).
    std::optional<Filter> waitForFilter();
    std::optional<QVariantMap> fetch(const QUrl& url, const Filter& filter);

    const Task m_task;
    QFFileDescriptor m_cancelReadEnd; ///< readable once cancelled: ends a running child
    QFFileDescriptor m_cancelWriteEnd;

    mutable std::mutex m_lock; // guards every field below; m_changed signals their changes
    std::condition_variable m_changed;
    State m_state = State::Idle;
    bool m_filterFailed = false;
    bool m_cancelled = false;
    int m_unreported = 0; ///< request threads that have not yet handed over their outcome
    QString m_program;
    int m_mss = 0;
    Timing m_timing;
};
