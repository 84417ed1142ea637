/*
 * Plays the login manager across two threads that share lists under one lock. The serving thread
 * takes Inhibit calls off the bus and records their arguments and pipes, which a test then reads
 * by index. Signals go the other way: the test queues them and wakes the serving thread, which
 * sends them, so the connection itself needs no lock.
 */
#include "tests/support/system/bus/LogindStandIn.h"

#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kObject = "/org/freedesktop/login1";
constexpr const char* kInterface = "org.freedesktop.login1.Manager";

} // namespace

LogindStandIn::LogindStandIn() {
    if (sd_bus_open_system(&m_bus) < 0) {
        return;
    }
    // The object is in place before the name is requested, so a client that sees the name also
    // gets an answer.
    if (sd_bus_add_object(m_bus, nullptr, kObject, &LogindStandIn::handleMessage, this) < 0 ||
        sd_bus_request_name(m_bus, kService, 0) < 0) {
        return;
    }
    m_serving = std::make_unique<BusServingThread>(m_bus, [this] { emitPendingSignals(); });
    m_started = m_serving->started();
}

LogindStandIn::~LogindStandIn() {
    m_serving.reset();
    sd_bus_flush_close_unref(m_bus);
}

int LogindStandIn::handleMessage(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LogindStandIn*>(userdata);
    // Returning 0 leaves any other message unhandled, and sd-bus then answers it itself.
    if (!sd_bus_message_is_method_call(message, kInterface, "Inhibit")) {
        return 0;
    }
    const char* arguments[4] = {};
    if (sd_bus_message_read(message, "ssss", &arguments[0], &arguments[1], &arguments[2],
                            &arguments[3]) < 0) {
        return sd_bus_reply_method_errorf(message, SD_BUS_ERROR_INVALID_ARGS, "bad arguments");
    }
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return sd_bus_reply_method_errorf(message, SD_BUS_ERROR_FAILED, "no pipe");
    }
    const QFFileDescriptor writeEnd(ends[1]);
    {
        // Both appends happen under one lock, so an index means the same call in both lists.
        std::scoped_lock lock(self->m_lock);
        self->m_readEnds.emplace_back(ends[0]);
        QStringList request;
        for (const char* argument : arguments) {
            request.append(QString::fromUtf8(argument));
        }
        self->m_requests.push_back(request);
    }
    // The reply carries a duplicate; ours closes with `writeEnd`.
    return sd_bus_reply_method_return(message, "h", writeEnd.get());
}

void LogindStandIn::emitPendingSignals() {
    std::vector<bool> signals;
    {
        // Taking the whole list at once keeps the lock free while the signals are sent.
        std::scoped_lock lock(m_lock);
        signals.swap(m_pendingSignals);
    }
    for (const bool sleeping : signals) {
        sd_bus_emit_signal(m_bus, kObject, kInterface, "PrepareForSleep", "b", int(sleeping));
    }
    if (!signals.empty()) {
        sd_bus_flush(m_bus);
    }
}

int LogindStandIn::inhibitorCount() const {
    std::scoped_lock lock(m_lock);
    return int(m_readEnds.size());
}

QStringList LogindStandIn::request(int index) const {
    std::scoped_lock lock(m_lock);
    return m_requests.at(size_t(index));
}

bool LogindStandIn::released(int index) const {
    int fd = -1;
    {
        // Read ends are never removed while the object lives, so the descriptor stays valid after
        // the lock is dropped.
        std::scoped_lock lock(m_lock);
        fd = m_readEnds.at(size_t(index)).get();
    }
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLHUP) != 0;
}

void LogindStandIn::prepareForSleep(bool sleeping) {
    {
        std::scoped_lock lock(m_lock);
        m_pendingSignals.push_back(sleeping);
    }
    // Null when the constructor gave up early; the signal then just stays queued.
    if (m_serving) {
        m_serving->wake();
    }
}
