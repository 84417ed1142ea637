/*
 * Plays logind's part on the system bus: it answers Inhibit calls and emits PrepareForSleep. Once
 * the constructor has started the serving thread, that thread alone uses the bus connection until
 * it is joined. Other threads leave signals and the stop flag under `m_lock` and write to an
 * eventfd to wake it. Each Inhibit caller gets the write end of a pipe whose read end stays here,
 * so a hang-up on the read end shows that the caller let go of its lock.
 */
#include "tests/support/system/LogindStandIn.h"

#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kObject = "/org/freedesktop/login1";
constexpr const char* kInterface = "org.freedesktop.login1.Manager";

} // namespace

LogindStandIn::LogindStandIn() : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!m_wake.isValid() || sd_bus_open_system(&m_bus) < 0) {
        return;
    }
    // The handler is registered before the name is requested, so a client that sees the name owned
    // finds the object already answering.
    if (sd_bus_add_object(m_bus, nullptr, kObject, &LogindStandIn::handleMessage, this) < 0 ||
        sd_bus_request_name(m_bus, kService, 0) < 0) {
        return;
    }
    m_started = true;
    m_thread = std::thread([this] { serve(); });
}

LogindStandIn::~LogindStandIn() {
    if (m_thread.joinable()) {
        {
            std::scoped_lock lock(m_lock);
            m_stopping = true;
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t woken = ::write(m_wake.get(), &one, sizeof one);
        // The join must come before the connection is closed below, because `serve` uses it
        // without a lock.
        m_thread.join();
    }
    sd_bus_flush_close_unref(m_bus);
}

int LogindStandIn::handleMessage(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LogindStandIn*>(userdata);
    if (!sd_bus_message_is_method_call(message, kInterface, "Inhibit")) {
        // Zero tells sd-bus the message was not handled here, so it goes on to its other handlers
        // or its default reply.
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
    // A pipe hangs up only when every write end is closed. If this copy outlived the call,
    // `released` would keep answering false after the client had closed its own.
    const QFFileDescriptor writeEnd(ends[1]);
    {
        // The read end and the request are added under one lock, so an index names the same call
        // in `released` and in `request`.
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

void LogindStandIn::serve() {
    for (;;) {
        // Each call does one step of work and returns more than 0 while there may be more, so the
        // queue is emptied before the poll below waits for new input.
        while (sd_bus_process(m_bus, nullptr) > 0) {
        }
        std::vector<bool> signals;
        {
            std::scoped_lock lock(m_lock);
            // Stopping is checked first, so signals still queued at that moment are dropped.
            if (m_stopping) {
                return;
            }
            // The swap takes the whole batch and leaves the shared list empty, so the signals go
            // out in order without holding the lock.
            signals.swap(m_pendingSignals);
        }
        for (const bool sleeping : signals) {
            sd_bus_emit_signal(m_bus, kObject, kInterface, "PrepareForSleep", "b", int(sleeping));
        }
        if (!signals.empty()) {
            sd_bus_flush(m_bus);
        }
        pollfd entries[2] = {{sd_bus_get_fd(m_bus), short(sd_bus_get_events(m_bus)), 0},
                             {m_wake.get(), POLLIN, 0}};
        ::poll(entries, 2, 100);
        // Reading sets the eventfd's counter back to 0; otherwise it would stay readable and each
        // later poll would return at once.
        std::uint64_t drained = 0;
        // Nothing to drain is no failure: the poll ended on the bus or its time.
        [[maybe_unused]] const ssize_t drainedBytes =
            ::read(m_wake.get(), &drained, sizeof drained);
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
        std::scoped_lock lock(m_lock);
        fd = m_readEnds.at(size_t(index)).get();
    }
    // The zero timeout asks for the state right now. POLLHUP is reported whether or not it is
    // requested.
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLHUP) != 0;
}

void LogindStandIn::prepareForSleep(bool sleeping) {
    {
        std::scoped_lock lock(m_lock);
        // The signal is queued before the wake-up is written, so the woken thread finds it.
        m_pendingSignals.push_back(sleeping);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t woken = ::write(m_wake.get(), &one, sizeof one);
}
