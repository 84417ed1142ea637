/** @brief The seam of the server-certificate trust prompt: what it shows and who shows it. */
#pragma once

#include "framework/net/tls/QFOpenSSL.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>

/// What the prompt shows: the message, the informative text and the evaluated chain.
struct CertificateTrustPromptRequest {
    QString message;
    QString informativeText;
    QString hostName;
    QList<QFSharedX509> chain; ///< leaf first
};

/// Shows the prompt modally on the main thread; true exactly when the user chose "Continue".
/// The widget implementation lives with the windows.
class CertificateTrustPresenter {
public:
    virtual ~CertificateTrustPresenter() = default;
    virtual bool present(const CertificateTrustPromptRequest& request) = 0;
    /// Closes the prompt `present` is showing for `request` as the user's "Cancel" would; it
    /// must not call back into `CertificateTrustPrompts`.
    virtual void cancel(const CertificateTrustPromptRequest& request) = 0;
};

/// Runs the prompt on the main thread through the main-queue hop and returns the answer. Without
/// a presenter nothing is shown and the answer is "not Continue". Tests queue answers with
/// `setNextAnswer`: a queued answer is taken instead of showing anything; every prompt asked for
/// is recorded.
///
/// Whoever waits on a thread for the answer (a connection) names itself with an `Asker` for that
/// time, so that it can end its prompt with `cancelFor` when it no longer wants the answer: the
/// waiting thread is released with "not Continue".
///
/// Thread contract: `run`, `Asker` and `cancelFor` from any thread (the caller of `run` waits for
/// the answer); the other operations on the main thread, or before any prompt runs.
class CertificateTrustPrompts {
public:
    /// While it lives, the prompts run on its thread belong to `key`.
    class Asker {
    public:
        explicit Asker(const void* key);
        ~Asker();
        Asker(const Asker&) = delete;
        Asker& operator=(const Asker&) = delete;

    private:
        const void* m_key;
        const void* m_previousKey;
    };

    static bool run(const CertificateTrustPromptRequest& request);
    /// Answers `key`'s prompt as the user's "Cancel": the one showing closes, and one asked for
    /// later while `key`'s `Asker` lives is not shown. Does nothing when `key` has no `Asker`.
    /// From another thread than the main thread the close is queued, not waited for.
    static void cancelFor(const void* key);

    static void setPresenter(std::unique_ptr<CertificateTrustPresenter> presenter);
    static void setNextAnswer(bool continued);
    static QList<CertificateTrustPromptRequest> shown();
    static void clearRecorded();
};
