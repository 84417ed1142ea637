/** @brief What a VPN connection reports to its owner: state, log lines and requests for answers. */
#pragma once

#include <QString>
#include <QtGlobal>

class QFVPNConnection;

/// Every call runs on the thread that made the report: mostly the connection's session thread,
/// and the caller's thread for the state 3 that `disconnect` reports and the log lines of
/// `suspend` and `resume`. An implementation must not call back into the connection's
/// `disconnect`, `suspend` or `resume` from within a report while it holds a lock those calls
/// need (the helper's connection list).
class QFVPNConnectionDelegate {
public:
    virtual ~QFVPNConnectionDelegate() = default;
    virtual void stateChanged(qint64 state, QFVPNConnection& connection) = 0;
    /// The bare text of a log line (the stored line carries the time as well) and its level:
    /// 0 information, 2 error, 3 engine control line.
    virtual void logChanged(qint64 level, const QString& line, QFVPNConnection& connection) = 0;
    virtual void trafficRateUpdate(qint64 inRate, qint64 outRate, QFVPNConnection& connection) = 0;
    /// The connection waits until the answer arrives through `sendUsername`.
    virtual void needUsernamePassword(const QString& reference, QFVPNConnection& connection) = 0;
    /// The connection waits until the answer arrives through `sendPassword`.
    virtual void needPassword(const QString& reference, QFVPNConnection& connection) = 0;
    /// The connection waits until the answer arrives through `sendString`.
    virtual void needString(const QString& reference, const QString& data,
                            QFVPNConnection& connection) = 0;
    virtual void usernamePasswordAuthFailed(QFVPNConnection& connection) = 0;
    /// The tunnel on `interfaceName` is about to lose its routes: whatever makes the host use its
    /// name servers must end now, while queries to them still go into the tunnel (or nowhere),
    /// never outside it. The session waits for the call; optional.
    virtual void tunnelEnding(const QString& interfaceName, QFVPNConnection& connection) {
        (void)interfaceName;
        (void)connection;
    }
};
