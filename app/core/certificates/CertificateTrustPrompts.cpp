/** @brief The trust prompt's seam: queued answers for tests, the presenter on the main thread, and
 *  the cancelling of a prompt whose asker no longer wants the answer. */
#include "app/core/certificates/CertificateTrustPrompt.h"

#include "app/core/support/QFMainQueue.h"
#include "framework/core/QFLog.h"

#include <QCoreApplication>
#include <QHash>
#include <QMetaObject>

#include <deque>
#include <mutex>

namespace {

/// One asker's prompt: set to cancelled by `cancelFor`; `showing` is written on the main thread
/// only, while the presenter shows that request.
struct AskerPrompt {
    bool cancelled = false;
    const CertificateTrustPromptRequest* showing = nullptr;
};

struct PromptState {
    std::mutex lock; // guards presenter, nextAnswers, shown, askers
    std::unique_ptr<CertificateTrustPresenter> presenter;
    std::deque<bool> nextAnswers;
    QList<CertificateTrustPromptRequest> shown;
    QHash<const void*, AskerPrompt> askers;
};

PromptState& state() {
    static PromptState instance;
    return instance;
}

/// The key of the `Asker` living on this thread, if any.
thread_local const void* t_askerKey = nullptr;

bool cancelledLocked(const void* key) {
    return key != nullptr && state().askers.value(key).cancelled;
}

} // namespace

CertificateTrustPrompts::Asker::Asker(const void* key) : m_key(key), m_previousKey(t_askerKey) {
    {
        std::scoped_lock lock(state().lock);
        state().askers.insert(key, {});
    }
    t_askerKey = key;
}

CertificateTrustPrompts::Asker::~Asker() {
    t_askerKey = m_previousKey;
    std::scoped_lock lock(state().lock);
    state().askers.remove(m_key);
}

bool CertificateTrustPrompts::run(const CertificateTrustPromptRequest& request) {
    PromptState& prompts = state();
    const void* asker = t_askerKey;
    {
        std::scoped_lock lock(prompts.lock);
        prompts.shown.append(request);
        if (!prompts.nextAnswers.empty()) {
            const bool answer = prompts.nextAnswers.front();
            prompts.nextAnswers.pop_front();
            return answer;
        }
        if (cancelledLocked(asker)) {
            return false;
        }
    }
    bool continued = false;
    QFMainQueue::performSync([&] {
        CertificateTrustPresenter* presenter = nullptr;
        {
            std::scoped_lock lock(prompts.lock);
            if (cancelledLocked(asker)) {
                return; // cancelled while the hop was on its way
            }
            presenter = prompts.presenter.get();
            if (presenter != nullptr && asker != nullptr) {
                prompts.askers[asker].showing = &request;
            }
        }
        if (presenter == nullptr) {
            QFLog::error(
                QStringLiteral("certificates"),
                QStringLiteral("no trust prompt to ask about \"%1\"").arg(request.hostName));
            return;
        }
        continued = presenter->present(request);
        std::scoped_lock lock(prompts.lock);
        if (const auto found = prompts.askers.find(asker); found != prompts.askers.end()) {
            found->showing = nullptr;
        }
    });
    // A cancel wins over a "Continue" that came at the same moment.
    std::scoped_lock lock(prompts.lock);
    return continued && !cancelledLocked(asker);
}

void CertificateTrustPrompts::cancelFor(const void* key) {
    {
        std::scoped_lock lock(state().lock);
        const auto found = state().askers.find(key);
        if (found == state().askers.end()) {
            return;
        }
        found->cancelled = true;
    }
    const auto close = [key] {
        // Under the lock, so the request outlives the call: `run` clears `showing` under it
        // before its request ends (without an application the two may be on different threads).
        std::scoped_lock lock(state().lock);
        CertificateTrustPresenter* presenter = state().presenter.get();
        const CertificateTrustPromptRequest* showing = state().askers.value(key).showing;
        if (presenter != nullptr && showing != nullptr) {
            presenter->cancel(*showing);
        }
    };
    // Queued, not waited for: the main thread may be waiting for the caller's thread.
    if (QCoreApplication::instance() == nullptr || QFMainQueue::isMainThread()) {
        close();
    } else {
        QMetaObject::invokeMethod(QCoreApplication::instance(), close, Qt::QueuedConnection);
    }
}

void CertificateTrustPrompts::setPresenter(std::unique_ptr<CertificateTrustPresenter> presenter) {
    std::scoped_lock lock(state().lock);
    state().presenter = std::move(presenter);
}

void CertificateTrustPrompts::setNextAnswer(bool continued) {
    std::scoped_lock lock(state().lock);
    state().nextAnswers.push_back(continued);
}

QList<CertificateTrustPromptRequest> CertificateTrustPrompts::shown() {
    std::scoped_lock lock(state().lock);
    return state().shown;
}

void CertificateTrustPrompts::clearRecorded() {
    std::scoped_lock lock(state().lock);
    state().shown.clear();
    state().nextAnswers.clear();
}
