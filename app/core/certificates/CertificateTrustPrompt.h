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
};

/// Runs the prompt on the main thread through the main-queue hop and returns the answer. Without
/// a presenter nothing is shown and the answer is "not Continue". Tests queue answers with
/// `setNextAnswer`: a queued answer is taken instead of showing anything; every prompt asked for
/// is recorded.
///
/// Thread contract: `run` from any thread (the caller waits for the answer); the other operations
/// on the main thread, or before any prompt runs.
class CertificateTrustPrompts {
public:
    static bool run(const CertificateTrustPromptRequest& request);

    static void setPresenter(std::unique_ptr<CertificateTrustPresenter> presenter);
    static void setNextAnswer(bool continued);
    static QList<CertificateTrustPromptRequest> shown();
    static void clearRecorded();
};
