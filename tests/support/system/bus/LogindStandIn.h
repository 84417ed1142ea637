/** @brief logind's sleep interface played on a test's private system bus. */
#pragma once

#include "framework/core/QFFileDescriptor.h"
#include "tests/support/system/bus/BusServingThread.h"

#include <QString>
#include <QStringList>

#include <systemd/sd-bus.h>

#include <memory>
#include <mutex>
#include <vector>

/// Owns "org.freedesktop.login1" on the bus that DBUS_SYSTEM_BUS_ADDRESS names (a
/// `PrivateSystemBus`) and answers the manager's Inhibit with the write end of a pipe whose read
/// end it keeps, so a test sees when an inhibitor is released (the read end then reports
/// hang-up). `prepareForSleep` emits the manager's PrepareForSleep signal. Serves on a thread of
/// its own; every operation may be called from any thread.
class LogindStandIn {
public:
    LogindStandIn();
    ~LogindStandIn();
    LogindStandIn(const LogindStandIn&) = delete;
    LogindStandIn& operator=(const LogindStandIn&) = delete;

    bool started() const { return m_started; }
    /// How many inhibitors were handed out.
    int inhibitorCount() const;
    /// The arguments of Inhibit call `index`: what, who, why, mode.
    QStringList request(int index) const;
    /// True when every holder of inhibitor `index` has closed it.
    bool released(int index) const;
    /// Emits PrepareForSleep(`sleeping`) from the bus's own thread.
    void prepareForSleep(bool sleeping);

private:
    static int handleMessage(sd_bus_message* message, void* userdata, sd_bus_error* error);
    /// On the serving thread: sends the signals asked for meanwhile.
    void emitPendingSignals();

    sd_bus* m_bus = nullptr; // owned; used only by the serving thread once it runs
    bool m_started = false;

    mutable std::mutex m_lock; // guards m_readEnds, m_requests, m_pendingSignals
    std::vector<QFFileDescriptor> m_readEnds;
    std::vector<QStringList> m_requests;
    std::vector<bool> m_pendingSignals;
    std::unique_ptr<BusServingThread> m_serving; // declared last: stopped first
};
