/** @brief The trust prompt's seam: queued answers for tests, the presenter on the main thread. */
#include "app/core/certificates/CertificateTrustPrompt.h"

#include "app/core/support/QFMainQueue.h"
#include "framework/core/QFLog.h"

#include <deque>
#include <mutex>

namespace {

struct PromptState {
    std::mutex lock; // guards presenter, nextAnswers, shown
    std::unique_ptr<CertificateTrustPresenter> presenter;
    std::deque<bool> nextAnswers;
    QList<CertificateTrustPromptRequest> shown;
};

PromptState& state() {
    static PromptState instance;
    return instance;
}

} // namespace

bool CertificateTrustPrompts::run(const CertificateTrustPromptRequest& request) {
    PromptState& prompts = state();
    {
        std::scoped_lock lock(prompts.lock);
        prompts.shown.append(request);
        if (!prompts.nextAnswers.empty()) {
            const bool answer = prompts.nextAnswers.front();
            prompts.nextAnswers.pop_front();
            return answer;
        }
    }
    bool continued = false;
    QFMainQueue::performSync([&] {
        CertificateTrustPresenter* presenter = nullptr;
        {
            std::scoped_lock lock(prompts.lock);
            presenter = prompts.presenter.get();
        }
        if (presenter == nullptr) {
            QFLog::error(
                QStringLiteral("certificates"),
                QStringLiteral("no trust prompt to ask about \"%1\"").arg(request.hostName));
            return;
        }
        continued = presenter->present(request);
    });
    return continued;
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
