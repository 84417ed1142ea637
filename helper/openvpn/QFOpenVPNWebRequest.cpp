/*
 * Carries one web request at a time through a state machine: Idle, Waiting for the socket filter,
 * Fetching in a child process, Reported until the program closes the filter, then Idle again. Each
 * accepted request gets a detached thread that goes through these steps, while the task's
 * notifications move the state or wake the thread through one mutex and condition variable. A
 * request that fails before a close was asked for returns straight to Idle. Cancelling is final:
 * it wakes the waiting thread, signals the child through a pipe and waits for outstanding reports.
 */
#include "helper/openvpn/QFOpenVPNWebRequest.h"

#include "framework/core/QFPaths.h"
#include "helper/webrequest/QFVirtualHTTPSession.h"
#include "helper/webrequest/QFWebRequestChild.h"

#include <QJsonObject>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

namespace {

const QString kEnableFilter = QStringLiteral("socket-filter enable\n");
const QString kDisableFilter = QStringLiteral("socket-filter disable\n");

} // namespace

std::shared_ptr<QFOpenVPNWebRequest> QFOpenVPNWebRequest::create(Task task) {
    return std::make_shared<QFOpenVPNWebRequest>(Tag{}, std::move(task));
}

QFOpenVPNWebRequest::QFOpenVPNWebRequest(Tag, Task task)
    : m_task(std::move(task)), m_program(QFPaths::path(QFPaths::Key::HelperProgram)) {
    int ends[2] = {-1, -1};
    // Without the pipe a running child is still bounded by its deadline.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        m_cancelReadEnd.reset(ends[0]);
        m_cancelWriteEnd.reset(ends[1]);
    }
}

void QFOpenVPNWebRequest::setProgram(const QString& program) {
    std::scoped_lock lock(m_lock);
    m_program = program;
}

void QFOpenVPNWebRequest::setMss(int mss) {
    std::scoped_lock lock(m_lock);
    m_mss = mss;
}

void QFOpenVPNWebRequest::setTiming(Timing timing) {
    std::scoped_lock lock(m_lock);
    m_timing = timing;
}

bool QFOpenVPNWebRequest::urlAllowed(const QUrl& url) {
    return url.isValid() &&
           QFVirtualHTTPSession::hostIsUnderSuffix(url.host(), QFWebRequestChild::domainSuffix());
}

bool QFOpenVPNWebRequest::webRequest(const QString& url, const QString& uid) {
    // Strict parsing leaves a malformed address invalid instead of repairing it, so it is refused
    // here.
    const QUrl address(url, QUrl::StrictMode);
    if (!urlAllowed(address)) {
        return false;
    }
    {
        std::scoped_lock lock(m_lock);
        if (m_cancelled || m_state != State::Idle) {
            return false;
        }
        m_state = State::Waiting;
        // Can reach 2: a thread that sets Idle itself does so before it reports, and the next
        // request may be taken in between.
        ++m_unreported;
        m_filterFailed = false;
    }
    // The captured shared pointer keeps this object alive until the detached thread ends, even if
    // the task has dropped it.
    std::thread([request = shared_from_this(), address, uid] {
        request->run(address, uid);
    }).detach();
    return true;
}

void QFOpenVPNWebRequest::run(const QUrl& url, const QString& uid) {
    std::optional<QVariantMap> outcome;
    bool askedToClose = false;
    if (std::optional<Filter> filter = waitForFilter()) {
        outcome = fetch(url, *filter);
        // The request's own copy of the filter goes before the program is asked to close its
        // filter.
        filter->descriptor.reset();
        {
            // Before the command goes out: the program's ">CLOSESF:" may follow at once.
            std::scoped_lock lock(m_lock);
            m_state = State::Reported;
        }
        askedToClose = m_task.alive() && m_task.writeManagement(kDisableFilter);
    }
    if (!askedToClose) {
        // Without a close to wait for, nothing else would let the next request in. Before the
        // report: the client that hears it may send the next request at once.
        std::scoped_lock lock(m_lock);
        m_state = State::Idle;
    }
    m_task.report(outcome, uid);
    {
        // Counted down only after the report has returned, because cancel takes zero to mean that
        // every outcome was handed over.
        std::scoped_lock lock(m_lock);
        --m_unreported;
    }
    m_changed.notify_all();
}

std::optional<QFOpenVPNWebRequest::Filter> QFOpenVPNWebRequest::waitForFilter() {
    if (!m_task.alive()) {
        return std::nullopt;
    }
    // Asked without the lock; a filter that is already open spares the enable command and the
    // wait.
    std::optional<Filter> filter = m_task.openFilter();
    if (!filter && !m_task.writeManagement(kEnableFilter)) {
        return std::nullopt;
    }
    std::unique_lock lock(m_lock);
    if (!filter) {
        const auto deadline = std::chrono::steady_clock::now() + m_timing.filterWait;
        // The condition is tested before the first sleep, so a filter opened between the command
        // and the lock is still found. It is tested once more at the deadline.
        m_changed.wait_until(lock, deadline, [&] {
            if (m_cancelled || m_filterFailed) {
                return true;
            }
            filter = m_task.openFilter();
            return filter.has_value();
        });
    }
    // Cancelling wins even when a filter was obtained.
    if (m_cancelled || !filter) {
        return std::nullopt;
    }
    // From here a late filterFailed is ignored, as it acts only on Waiting.
    m_state = State::Fetching;
    return filter;
}

// Settings are copied under the lock, and the child runs without it, so a setter called meanwhile
// affects only the next request. The descriptor is only lent: the caller must keep the filter
// until this returns.
std::optional<QVariantMap> QFOpenVPNWebRequest::fetch(const QUrl& url, const Filter& filter) {
    QFWebRequestProcess::Request request;
    std::chrono::milliseconds deadline;
    {
        std::scoped_lock lock(m_lock);
        request.program = m_program;
        request.mss = m_mss;
        deadline = m_timing.childDeadline;
    }
    request.url = url;
    request.interfaceName = filter.interfaceName;
    request.fd = filter.descriptor.get();
    request.cancelFd = m_cancelReadEnd.get();
    const std::optional<QJsonObject> answer = QFWebRequestProcess::run(request, deadline);
    if (!answer) {
        return std::nullopt;
    }
    QVariantMap response = answer->toVariantMap();
    // Replaces the converted JSON number with a plain int; a status code that is missing or not a
    // number becomes 0.
    response.insert(QStringLiteral("statusCode"),
                    answer->value(QStringLiteral("statusCode")).toInt());
    return response;
}

void QFOpenVPNWebRequest::filterOpened() {
    {
        // Taken so that a request between its look at the filter and its wait hears of it.
        std::scoped_lock lock(m_lock);
    }
    m_changed.notify_all();
}

void QFOpenVPNWebRequest::filterFailed() {
    {
        std::scoped_lock lock(m_lock);
        if (m_state != State::Waiting) {
            return;
        }
        m_filterFailed = true;
    }
    m_changed.notify_all();
}

void QFOpenVPNWebRequest::filterClosed() {
    {
        std::scoped_lock lock(m_lock);
        // A close that arrives in any other state must not let a second request in beside the
        // running one.
        if (m_state != State::Reported) {
            return;
        }
        m_state = State::Idle;
    }
    m_changed.notify_all();
}

void QFOpenVPNWebRequest::cancel(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_lock);
    m_cancelled = true;
    if (m_cancelWriteEnd.isValid()) {
        // The pipe does not block, so this cannot stall under the lock. The result is ignored
        // because a full pipe is already readable.
        const char wake = 1;
        (void)!::write(m_cancelWriteEnd.get(), &wake, 1);
    }
    m_changed.notify_all();
    // The wait releases the lock, which the request threads need to finish. After the limit a
    // thread may still be running and calling the task's functions, so whatever those use must
    // outlive it.
    m_changed.wait_for(lock, limit, [this] { return m_unreported == 0; });
}
