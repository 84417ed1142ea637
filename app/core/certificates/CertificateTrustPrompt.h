/** @brief The seam of the server-certificate trust prompt: what it shows and who shows it. */
#pragma once

#include "framework/net/tls/QFOpenSSL.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

/// What the prompt shows: the message, the informative text and the evaluated chain, in a window
/// titled with the name of whoever asked.
struct CertificateTrustPromptRequest {
    QString title; ///< the asking connection's display name; empty when no connection asked
    QString message;
    QString informativeText;
    QString hostName;
    QList<QFSharedX509> chain; ///< leaf first
};

/// Shows the prompt on the main thread and reports the answer later: true exactly when the user
/// chose "Continue". Prompts of several connections are open side by side, each answered on its
/// own. The widget implementation lives with the windows.
class CertificateTrustPresenter {
public:
    virtual ~CertificateTrustPresenter() = default;
    /// Opens the prompt for `request` and returns without waiting; calls `answered` once, on the
    /// main thread, when it closes. `request` lives until then.
    virtual void present(const CertificateTrustPromptRequest& request,
                         std::function<void(bool continued)> answered) = 0;
    /// Closes the prompt `present` opened for `request` as the user's "Cancel" would; it must not
    /// call back into `CertificateTrustPrompts`.
    virtual void cancel(const CertificateTrustPromptRequest& request) = 0;
};

/// Runs the prompt on the main thread and returns the answer: the caller's thread waits while the
/// main thread goes on, so prompts of several connections are answered independently. Without a
/// presenter nothing is shown and the answer is "not Continue". Tests queue answers with
/// `setNextAnswer`: a queued answer is taken instead of showing anything; while recording is on,
/// every prompt asked for is recorded. Nothing of a request outlives its answer otherwise.
///
/// Whoever waits on a thread for the answer (a connection) names itself with an `Asker` for that
/// time, so that it can end its prompt with `cancelFor` when it no longer wants the answer: the
/// waiting thread is released with "not Continue".
///
/// Thread contract: `run`, `Asker` and `cancelFor` from any thread (the caller of `run` waits for
/// the answer; on the main thread it serves events meanwhile); the other operations on the main
/// thread, or before any prompt runs.
class CertificateTrustPrompts {
public:
    /// While it lives, the prompts run on its thread belong to `key`, and are titled `title`
    /// (the asking connection's display name).
    class Asker {
    public:
        explicit Asker(const void* key, QString title = QString());
        ~Asker();
        Asker(const Asker&) = delete;
        Asker& operator=(const Asker&) = delete;

    private:
        const void* m_key;
        const void* m_previousKey;
        const QString* m_previousTitle;
        const QString m_title;
    };

    static bool run(const CertificateTrustPromptRequest& request);
    /// Answers `key`'s prompt as the user's "Cancel": the one showing closes, and one asked for
    /// later while `key`'s `Asker` lives is not shown. Does nothing when `key` has no `Asker`.
    /// From another thread than the main thread the close is queued, not waited for.
    static void cancelFor(const void* key);
    /// `cancelFor` every asker: nobody can take a "Continue" any more (the helper went away).
    static void cancelAll();

    static void setPresenter(std::unique_ptr<CertificateTrustPresenter> presenter);
    static void setNextAnswer(bool continued);
    /// Keeps every request asked for from now on, for `shown`; off unless a test turns it on.
    static void setRecording(bool record);
    static QList<CertificateTrustPromptRequest> shown();
    /// Forgets the recorded requests and the queued answers, and stops recording.
    static void clearRecorded();
};
