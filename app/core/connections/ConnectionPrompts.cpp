/*
 * Records who is being prompted under each key and drives the presenter from those records on the
 * main thread. Showing stores the requester before the presenter sees it, because the presenter
 * receives only a weak pointer; closing takes the entry out first and then tells the presenter.
 * One process-wide state holds the presenter and both tables under a single mutex. That mutex is
 * released before a prompt is shown or closed, so a presenter may call back into this code without
 * deadlocking.
 */
#include "app/core/connections/ConnectionPrompts.h"

#include "app/core/support/QFMainQueue.h"

#include <QCoreApplication>
#include <QHash>
#include <QMetaObject>

#include <mutex>

namespace {

// The tables own their requesters, so dropping an entry may destroy one. Code that still needs the
// requester must take its own shared pointer first.
struct PromptState {
    std::mutex lock; // guards presenter, usernameRequesters, identityRequesters
    std::shared_ptr<ConnectionPromptPresenter> presenter;
    QHash<const void*, std::shared_ptr<CredentialPromptDelegate>> usernameRequesters;
    QHash<const void*, std::shared_ptr<CredentialPromptDelegate>> identityRequesters;
};

PromptState& state() {
    // Built on first use; the language makes that initialisation safe when several threads arrive
    // together.
    static PromptState instance;
    return instance;
}

// Hands out a shared copy, so a presenter replaced meanwhile lives until the caller has finished
// with it.
std::shared_ptr<ConnectionPromptPresenter> presenter() {
    const std::scoped_lock lock(state().lock);
    return state().presenter;
}

} // namespace

// A null presenter is accepted and switches prompting off; the recorded requesters stay in their
// tables.
void ConnectionPrompts::setPresenter(std::unique_ptr<ConnectionPromptPresenter> presenter) {
    const std::scoped_lock lock(state().lock);
    state().presenter = std::move(presenter);
}

void ConnectionPrompts::showUsernamePassword(
    const void* key, const std::shared_ptr<CredentialPromptDelegate>& requester,
    const QString& reference, const QString& username, const QString& password) {
    QFMainQueue::performSync([&] {
        // Checked before anything is recorded, so without a presenter no requester is kept alive
        // for a prompt that never appears.
        const auto shown = presenter();
        if (!shown) {
            return;
        }
        std::shared_ptr<CredentialPromptDelegate> earlier;
        {
            const std::scoped_lock lock(state().lock);
            // An unknown key yields null here. Taking the old entry and inserting the new one
            // under one lock means no other thread sees the key without a requester, and the local
            // pointer keeps the old one alive while its prompt is closed.
            earlier = state().usernameRequesters.take(key);
            state().usernameRequesters.insert(key, requester);
        }
        // A connection asks once at a time: its earlier prompt, still open, is stale.
        if (earlier) {
            shown->closeUsernamePassword(*earlier);
        }
        shown->showUsernamePassword(requester, reference, username, password);
    });
}

void ConnectionPrompts::closeUsernamePasswordFor(const void* key) {
    // The key is captured by value because the queued call may run after this method has returned.
    const auto close = [key] {
        std::shared_ptr<CredentialPromptDelegate> closing;
        {
            const std::scoped_lock lock(state().lock);
            closing = state().usernameRequesters.take(key);
        }
        if (!closing) {
            return;
        }
        if (const auto shown = presenter()) {
            shown->closeUsernamePassword(*closing);
        }
    };
    // Queued, not waited for: a connection's thread reports its state while the main thread may
    // be waiting for that very thread.
    if (QCoreApplication::instance() == nullptr || QFMainQueue::isMainThread()) {
        // Without an application object there is no event loop to queue to, so the close runs at
        // once on the calling thread.
        close();
    } else {
        QMetaObject::invokeMethod(QCoreApplication::instance(), close, Qt::QueuedConnection);
    }
}

void ConnectionPrompts::closeAll() {
    QFMainQueue::performSync([] {
        QList<std::shared_ptr<CredentialPromptDelegate>> usernames;
        QList<std::shared_ptr<CredentialPromptDelegate>> identities;
        {
            const std::scoped_lock lock(state().lock);
            // Both tables are copied and emptied in one locked step. The copies keep the
            // requesters alive for the presenter calls below, and the tables end up empty even
            // when there is no presenter.
            usernames = state().usernameRequesters.values();
            identities = state().identityRequesters.values();
            state().usernameRequesters.clear();
            state().identityRequesters.clear();
        }
        const auto shown = presenter();
        if (!shown) {
            return;
        }
        for (const auto& requester : std::as_const(usernames)) {
            shown->closeUsernamePassword(*requester);
        }
        for (const auto& requester : std::as_const(identities)) {
            shown->cancelIdentities(*requester);
        }
    });
}

void ConnectionPrompts::showIdentities(const void* key,
                                       const std::shared_ptr<CredentialPromptDelegate>& requester,
                                       const QList<QFKeychainIdentityEntry>& identities) {
    QFMainQueue::performSync([&] {
        const auto shown = presenter();
        if (!shown) {
            return;
        }
        {
            const std::scoped_lock lock(state().lock);
            state().identityRequesters.insert(key, requester);
        }
        shown->showIdentities(requester, identities);
    });
}

void ConnectionPrompts::cancelIdentitiesFor(const void* key) {
    QFMainQueue::performSync([&] {
        std::shared_ptr<CredentialPromptDelegate> requester;
        {
            const std::scoped_lock lock(state().lock);
            // Taking the entry makes a repeated cancel harmless: the second one finds null and the
            // presenter is not called.
            requester = state().identityRequesters.take(key);
        }
        if (const auto shown = presenter(); shown && requester) {
            shown->cancelIdentities(*requester);
        }
    });
}
