/** @brief A fake administrator authority that records every question and answers as told. */
#pragma once

#include "framework/platform/authority/QFAdministratorAuthority.h"

#include <QList>

#include <mutex>

/// Install it with QFAdministratorAuthority::setInstance (InstalledAuthority does it for a scope).
/// Thread contract: any thread; the answers are set before the code under test runs.
class RecordingAuthority : public QFAdministratorAuthority {
public:
    struct Question {
        QFPeerCredentials subject;
        QString right;
        bool allowInteraction = false;
    };

    bool checkRight(const QFPeerCredentials& subject, const QString& right,
                    bool allowInteraction) override;
    QFResult<bool> isRightDefined(const QString& right) override;

    void setGrants(bool grants);
    /// What `isRightDefined` answers (true unless set).
    void setRightDefined(QFResult<bool> defined);
    QList<Question> questions() const;

private:
    mutable std::mutex m_lock; // guards m_questions, m_grants, m_rightDefined
    QList<Question> m_questions;
    bool m_grants = true;
    QFResult<bool> m_rightDefined = true;
};

/// Makes `authority` the process-wide instance for the object's lifetime; the default (polkit)
/// comes back afterwards.
class InstalledAuthority {
public:
    explicit InstalledAuthority(std::shared_ptr<QFAdministratorAuthority> authority) {
        QFAdministratorAuthority::setInstance(std::move(authority));
    }
    ~InstalledAuthority() { QFAdministratorAuthority::setInstance({}); }
    InstalledAuthority(const InstalledAuthority&) = delete;
    InstalledAuthority& operator=(const InstalledAuthority&) = delete;
};
