/** @brief Moves whole Ethernet frames between a fake-Ethernet peer and one end of a socket pair. */
#pragma once

#include "framework/core/QFFileDescriptor.h"

#include <QtGlobal>

#include <atomic>
#include <functional>
#include <thread>

/// The pump of a fake-Ethernet pair. Its thread polls three descriptors: its end of the socket
/// pair (frames from the OpenVPN side, written to the peer's raw socket, so they arrive at the
/// tunnel interface), the peer's capture socket (frames the host sent through the tunnel
/// interface, passed to the socket pair) and an eventfd that asks it to stop. Each frame is
/// copied once, through one 131,072-byte buffer per direction; a frame the OpenVPN side has no
/// room for is dropped, as a link would drop it, so the pump never blocks on its consumer.
///
/// It ends by itself when the OpenVPN side closes its end of the pair or a descriptor fails (the
/// peer was destroyed), and then calls `ended` on its own thread; `ended` must not destroy the
/// pump. The owner ends it by destroying it: the destructor wakes the thread, joins it, and only
/// then closes the descriptors it owns, once.
///
/// Thread contract: made and destroyed by its owner's thread (never by the pump thread itself);
/// the counters may be read from any thread.
class QFFethPump {
public:
    /// Takes ownership of the three descriptors and starts the thread.
    QFFethPump(QFFileDescriptor pumpSocket, QFFileDescriptor writeSocket,
               QFFileDescriptor readSocket, QFFileDescriptor wake, std::function<void()> ended);
    ~QFFethPump();
    QFFethPump(const QFFethPump&) = delete;
    QFFethPump& operator=(const QFFethPump&) = delete;

    /// Frames moved towards the host and towards the OpenVPN side; frames dropped on the way there.
    quint64 framesToHost() const { return m_framesToHost.load(); }
    quint64 framesToClient() const { return m_framesToClient.load(); }
    quint64 framesDropped() const { return m_framesDropped.load(); }

    static constexpr size_t kBufferSize = 131072;

private:
    void run();
    /// One pass over what is readable; false when the pump is to end.
    bool moveToHost(char* buffer);
    bool moveToClient(char* buffer);

    QFFileDescriptor m_pumpSocket;
    QFFileDescriptor m_writeSocket;
    QFFileDescriptor m_readSocket;
    QFFileDescriptor m_wake;
    std::function<void()> m_ended;
    std::atomic<bool> m_stopping{false};
    std::atomic<quint64> m_framesToHost{0};
    std::atomic<quint64> m_framesToClient{0};
    std::atomic<quint64> m_framesDropped{0};
    std::thread m_thread; // last: starts after every field above is ready
};
