/** @brief A VPN connection delegate that records every report and can answer requests itself. */
#pragma once

#include "helper/connections/QFVPNConnection.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>

/// Thread-safe: reports arrive on the session thread and the test reads them on its own.
class RecordingVPNDelegate : public QFVPNConnectionDelegate {
public:
    // One recorded request. data is filled for the "string" kind and stays empty for the other
    // two.
    struct Request {
        QString kind; ///< "string", "usernamePassword" or "password"
        QString reference;
        QString data;
    };
    /// Called on the reporting thread for every request; it may answer at once.
    using Responder = std::function<void(const Request&, QFVPNConnection&)>;

    void setResponder(Responder responder) {
        // The responder can be exchanged while a session runs: a request already being handled
        // keeps the copy it took in record().
        std::scoped_lock lock(m_lock);
        m_responder = std::move(responder);
    }

    void stateChanged(qint64 state, QFVPNConnection&) override {
        std::scoped_lock lock(m_lock);
        // Repeated states are kept, so a test can see that a report came twice.
        m_states.append(state);
    }
    void logChanged(qint64 level, const QString& line, QFVPNConnection&) override {
        std::scoped_lock lock(m_lock);
        m_lines.append({level, line});
    }
    void trafficRateUpdate(qint64, qint64, QFVPNConnection&) override {}
    void needUsernamePassword(const QString& reference, QFVPNConnection& connection) override {
        record({QStringLiteral("usernamePassword"), reference, QString()}, connection);
    }
    void needPassword(const QString& reference, QFVPNConnection& connection) override {
        record({QStringLiteral("password"), reference, QString()}, connection);
    }
    void needString(const QString& reference, const QString& data,
                    QFVPNConnection& connection) override {
        record({QStringLiteral("string"), reference, data}, connection);
    }
    void usernamePasswordAuthFailed(QFVPNConnection&) override {}
    void tunnelEnding(const QString& interfaceName, QFVPNConnection&) override {
        std::function<void(const QString&)> observer;
        {
            std::scoped_lock lock(m_lock);
            // Recorded before the observer is called, so an observer that asks tunnelEndings()
            // finds this name in it.
            m_tunnelEndings.append(interfaceName);
            // Copied under the lock and called after its release: an observer that calls any
            // locking method of this delegate would otherwise block on the mutex its own thread
            // holds.
            observer = m_tunnelEndingObserver;
        }
        if (observer) {
            observer(interfaceName);
        }
    }
    /// Called on the session thread when it reports its tunnel's end, before its routes go.
    void setTunnelEndingObserver(std::function<void(const QString& interfaceName)> observer) {
        std::scoped_lock lock(m_lock);
        m_tunnelEndingObserver = std::move(observer);
    }
    QStringList tunnelEndings() const {
        std::scoped_lock lock(m_lock);
        return m_tunnelEndings;
    }

    QList<qint64> states() const {
        // The readers return copies, so the caller can go through the result while the session
        // thread adds more.
        std::scoped_lock lock(m_lock);
        return m_states;
    }
    /// Texts of the log reports of `level` (all levels for a negative one).
    QStringList lines(qint64 level = -1) const {
        std::scoped_lock lock(m_lock);
        QStringList texts;
        for (const auto& [lineLevel, text] : m_lines) {
            // Level 0 is a real level and selects its own lines; only a negative number turns the
            // filter off.
            if (level < 0 || lineLevel == level) {
                texts.append(text);
            }
        }
        return texts;
    }
    QList<std::pair<qint64, QString>> levelledLines() const {
        std::scoped_lock lock(m_lock);
        return m_lines;
    }
    QList<Request> requests() const {
        std::scoped_lock lock(m_lock);
        return m_requests;
    }
    QStringList requestReferences() const {
        QStringList references;
        // requests() takes the lock and returns a copy. Locking here as well would deadlock, since
        // the mutex is not recursive.
        for (const Request& request : requests()) {
            references.append(request.reference);
        }
        return references;
    }
    // True once the last of at least two reports is Disconnected. A lone 2 does not count, {1, 2}
    // does. Both conditions look at one copy of the list, so a report arriving between them cannot
    // mix two moments.
    bool ended() const {
        const QList<qint64> seen = states();
        return seen.size() > 1 && seen.last() == QFVPNConnection::Disconnected;
    }

private:
    // Stores the request first, so that a responder already finds it in requests(). The responder
    // runs without the lock because its answer may make the connection report back to this
    // delegate on the same thread.
    void record(const Request& request, QFVPNConnection& connection) {
        Responder responder;
        {
            std::scoped_lock lock(m_lock);
            m_requests.append(request);
            responder = m_responder;
        }
        if (responder) {
            responder(request, connection);
        }
    }

    // Mutable so that the const readers can lock it too.
    mutable std::mutex m_lock; ///< guards every member
    QList<qint64> m_states;
    QList<std::pair<qint64, QString>> m_lines;
    QList<Request> m_requests;
    Responder m_responder;
    QStringList m_tunnelEndings;
    std::function<void(const QString&)> m_tunnelEndingObserver;
};
