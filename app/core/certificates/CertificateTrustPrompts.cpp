/** @brief The trust prompt's seam: queued answers for tests, the presenter on the main thread, and
 *  the cancelling of a prompt whose asker no longer wants the answer. */
#include "app/core/certificates/CertificateTrustPrompt.h"

#include "app/core/support/QFMainQueue.h"
#include "framework/core/QFLog.h"

#include <QCoreApplication>
#include <QHash>
#include <QMetaObject>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

/// One prompt asked for: shared by the waiting caller and the main thread, freed when both are
/// done with it.
struct PendingPrompt {
    explicit PendingPrompt(CertificateTrustPromptRequest asked) : request(std::move(asked)) {}
    const CertificateTrustPromptRequest request;
    std::optional<bool> answer; // guarded by PromptState::lock
};

/// One asker's prompt: cancelled by `cancelFor`; `showing` while its prompt is asked for.
struct AskerPrompt {
    bool cancelled = false;
    std::shared_ptr<PendingPrompt> showing;
};

struct PromptState {
    std::mutex lock; // guards presenter, nextAnswers, recording, shown, askers, every answer
    std::condition_variable answered; // an answer came, or an asker was cancelled
    std::unique_ptr<CertificateTrustPresenter> presenter;
    std::deque<bool> nextAnswers;
    bool recording = false;
    QList<CertificateTrustPromptRequest> shown;
    QHash<const void*, AskerPrompt> askers;
};

PromptState& state() {
    static PromptState instance;
    return instance;
}

/// The key and the title of the `Asker` living on this thread, if any.
thread_local const void* t_askerKey = nullptr;
thread_local const QString* t_askerTitle = nullptr;

bool cancelledLocked(const void* key) {
    return key != nullptr && state().askers.value(key).cancelled;
}

void answer(const std::shared_ptr<PendingPrompt>& pending, bool continued) {
    {
        std::scoped_lock lock(state().lock);
        if (!pending->answer) {
            pending->answer = continued;
        }
    }
    state().answered.notify_all();
}

/// Opens the prompt; main thread. Without a presenter, or once its asker is cancelled, it is
/// answered "not Continue" at once.
void open(const std::shared_ptr<PendingPrompt>& pending, const void* asker) {
    CertificateTrustPresenter* presenter = nullptr;
    {
        std::scoped_lock lock(state().lock);
        if (!cancelledLocked(asker)) {
            presenter = state().presenter.get();
        }
    }
    if (presenter == nullptr) {
        if (!cancelledLocked(asker)) {
            QFLog::error(QStringLiteral("certificates"),
                         QStringLiteral("no trust prompt to ask about \"%1\"")
                             .arg(pending->request.hostName));
        }
        answer(pending, false);
        return;
    }
    presenter->present(pending->request, [pending](bool continued) { answer(pending, continued); });
}

} // namespace

CertificateTrustPrompts::Asker::Asker(const void* key, QString title)
    : m_key(key), m_previousKey(t_askerKey), m_previousTitle(t_askerTitle),
      m_title(std::move(title)) {
    {
        std::scoped_lock lock(state().lock);
        state().askers.insert(key, {});
    }
    t_askerKey = key;
    t_askerTitle = &m_title;
}

CertificateTrustPrompts::Asker::~Asker() {
    t_askerKey = m_previousKey;
    t_askerTitle = m_previousTitle;
    std::scoped_lock lock(state().lock);
    state().askers.remove(m_key);
}

bool CertificateTrustPrompts::run(const CertificateTrustPromptRequest& asked) {
    PromptState& prompts = state();
    const void* asker = t_askerKey;
    CertificateTrustPromptRequest request = asked;
    if (request.title.isEmpty() && t_askerTitle != nullptr) {
        request.title = *t_askerTitle;
    }
    const auto pending = std::make_shared<PendingPrompt>(request);
    {
        std::scoped_lock lock(prompts.lock);
        if (prompts.recording) {
            prompts.shown.append(request);
        }
        if (!prompts.nextAnswers.empty()) {
            const bool queued = prompts.nextAnswers.front();
            prompts.nextAnswers.pop_front();
            return queued;
        }
        if (cancelledLocked(asker)) {
            return false;
        }
        if (asker != nullptr) {
            prompts.askers[asker].showing = pending;
        }
    }
    if (QFMainQueue::isMainThread()) {
        open(pending, asker);
        // A caller on the main thread serves events until the answer comes; a cancel from
        // another thread arrives as one of them.
        while (QCoreApplication::instance() != nullptr) {
            {
                std::scoped_lock lock(prompts.lock);
                if (pending->answer || cancelledLocked(asker)) {
                    break;
                }
            }
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        if (QCoreApplication::instance() == nullptr) {
            answer(pending, false); // no event loop to bring a later answer
        }
    } else {
        // Posted, not waited for: the main thread stays free for the other connections' prompts
        // while this caller waits for its own answer.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [pending, asker] { open(pending, asker); },
            Qt::QueuedConnection);
    }
    std::unique_lock lock(prompts.lock);
    prompts.answered.wait(lock, [&] { return pending->answer || cancelledLocked(asker); });
    if (const auto found = prompts.askers.find(asker); found != prompts.askers.end()) {
        found->showing.reset();
    }
    // A cancel wins over a "Continue" that came at the same moment.
    return pending->answer.value_or(false) && !cancelledLocked(asker);
}

void CertificateTrustPrompts::cancelFor(const void* key) {
    std::shared_ptr<PendingPrompt> showing;
    {
        std::scoped_lock lock(state().lock);
        const auto found = state().askers.find(key);
        if (found == state().askers.end()) {
            return;
        }
        found->cancelled = true;
        showing = found->showing;
    }
    state().answered.notify_all();
    if (!showing) {
        return;
    }
    // The prompt object keeps the request alive until the close has run.
    const auto close = [showing] {
        CertificateTrustPresenter* presenter = nullptr;
        {
            std::scoped_lock lock(state().lock);
            presenter = state().presenter.get();
        }
        // Outside the lock: closing the prompt reports its answer, which takes the lock.
        if (presenter != nullptr) {
            presenter->cancel(showing->request);
        }
    };
    // Queued, not waited for: the main thread may be waiting for the caller's thread.
    if (QCoreApplication::instance() == nullptr || QFMainQueue::isMainThread()) {
        close();
    } else {
        QMetaObject::invokeMethod(QCoreApplication::instance(), close, Qt::QueuedConnection);
    }
}

void CertificateTrustPrompts::cancelAll() {
    QList<const void*> askers;
    {
        std::scoped_lock lock(state().lock);
        askers = state().askers.keys();
    }
    for (const void* key : std::as_const(askers)) {
        cancelFor(key);
    }
}

void CertificateTrustPrompts::setPresenter(std::unique_ptr<CertificateTrustPresenter> presenter) {
    std::unique_ptr<CertificateTrustPresenter> previous;
    {
        std::scoped_lock lock(state().lock);
        previous = std::exchange(state().presenter, std::move(presenter));
    }
    // Outside the lock: a presenter going away answers the prompts it still shows.
    previous.reset();
}

void CertificateTrustPrompts::setNextAnswer(bool continued) {
    std::scoped_lock lock(state().lock);
    state().nextAnswers.push_back(continued);
}

void CertificateTrustPrompts::setRecording(bool record) {
    std::scoped_lock lock(state().lock);
    state().recording = record;
}

QList<CertificateTrustPromptRequest> CertificateTrustPrompts::shown() {
    std::scoped_lock lock(state().lock);
    return state().shown;
}

void CertificateTrustPrompts::clearRecorded() {
    std::scoped_lock lock(state().lock);
    state().shown.clear();
    state().nextAnswers.clear();
    state().recording = false;
}
