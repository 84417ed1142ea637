/** @brief What a connection reports to whoever drives it (the connection manager). */
#pragma once

#include <QString>
#include <QtGlobal>

class VPNGUIConnection;

/// Every operation is optional: the defaults do nothing. Calls arrive on the connection's own
/// threads (processing, traffic sampling) or on the caller of `disconnect`; an implementation
/// performs interface effects through the main-queue hop.
class QFVPNGUIConnectionDelegate {
public:
    virtual ~QFVPNGUIConnectionDelegate() = default;

    virtual void stateChanged(qint64 /*state*/, VPNGUIConnection& /*connection*/) {}
    /// Level -1 with a null line: the log was cleared.
    virtual void logChanged(qint64 /*level*/, const QString& /*line*/,
                            VPNGUIConnection& /*connection*/) {}
    virtual void trafficRateUpdate(qint64 /*inRate*/, qint64 /*outRate*/,
                                   VPNGUIConnection& /*connection*/) {}
    virtual void needUsernamePassword(const QString& /*reference*/,
                                      VPNGUIConnection& /*connection*/,
                                      const QString& /*prefilledUsername*/,
                                      const QString& /*prefilledPassword*/) {}
    virtual void needPassword(const QString& /*reference*/, VPNGUIConnection& /*connection*/) {}
    virtual void needString(const QString& /*reference*/, const QString& /*data*/,
                            VPNGUIConnection& /*connection*/) {}
    virtual void usernamePasswordAuthFailed(VPNGUIConnection& /*connection*/) {}
};
