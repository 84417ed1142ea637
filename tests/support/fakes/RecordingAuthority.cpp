/*
 * Answers rights checks from two preset values and logs what was asked. One mutex covers the log
 * and both answers, so a test can read questions() while other threads are still calling
 * checkRight().
 */
#include "tests/support/fakes/RecordingAuthority.h"

bool RecordingAuthority::checkRight(const QFPeerCredentials& subject, const QString& right,
                                    bool allowInteraction) {
    std::scoped_lock lock(m_lock);
    m_questions.append(Question{subject, right, allowInteraction});
    return m_grants;
}

// The right's name is ignored, and the call leaves no entry in m_questions.
QFResult<bool> RecordingAuthority::isRightDefined(const QString&) {
    std::scoped_lock lock(m_lock);
    return m_rightDefined;
}

void RecordingAuthority::setGrants(bool grants) {
    std::scoped_lock lock(m_lock);
    m_grants = grants;
}

void RecordingAuthority::setRightDefined(QFResult<bool> defined) {
    std::scoped_lock lock(m_lock);
    m_rightDefined = std::move(defined);
}

QList<RecordingAuthority::Question> RecordingAuthority::questions() const {
    std::scoped_lock lock(m_lock);
    return m_questions;
}
