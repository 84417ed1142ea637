/*
 * Passes logind's sleep notices to a handler on a thread of its own, and takes inhibitors that
 * delay a sleep. `start` opens a bus connection, subscribes, and only then starts the thread,
 * which from there on is the one that processes the connection. The thread alternates between
 * draining the bus and waiting in poll, until the bus fails or the destructor signals an eventfd
 * and joins it. Inhibitors share nothing with the watcher: each is requested over a separate,
 * short-lived connection.
 */
#include "framework/platform/power/QFLogindSleep.h"

#include "framework/core/QFLog.h"
#include "framework/platform/dbus/QFSystemBus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kObject = "/org/freedesktop/login1";
constexpr const char* kInterface = "org.freedesktop.login1.Manager";
const QString kSubsystem = QStringLiteral("sleep");

using QFSystemBus::BusError;
using QFSystemBus::BusPtr;
using QFSystemBus::MessagePtr;
using QFSystemBus::SlotPtr;

} // namespace

/// The bus, its subscription and the thread that serves them; `m_stop` wakes the thread to end.
struct QFLogindSleep::Watcher {
    // Members are destroyed in reverse order, so the subscription goes before the bus it was made
    // on.
    BusPtr bus;
    SlotPtr match;
    Handler handler;
    QFFileDescriptor stop;
    std::thread thread;

    // Called from within `sd_bus_process`, hence on the watcher's thread. A message that does not
    // hold a boolean is dropped, and returning 0 lets the processing go on.
    static int prepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
        int sleeping = 0;
        if (sd_bus_message_read(message, "b", &sleeping) < 0) {
            return 0;
        }
        // The caller is C code of sd-bus, which an exception must not unwind through.
        try {
            static_cast<Watcher*>(userdata)->handler(sleeping != 0);
        } catch (const std::exception& failure) {
            QFLog::error(
                kSubsystem,
                QStringLiteral("sleep handler failed: %1").arg(QString::fromUtf8(failure.what())));
        }
        return 0;
    }

    void run() {
        for (;;) {
            int processed = 0;
            // Messages sd-bus has already read into its queue no longer make the socket readable,
            // so poll may be entered only once nothing is left to process.
            while ((processed = sd_bus_process(bus.get(), nullptr)) > 0) {
            }
            if (processed < 0) {
                QFLog::error(
                    kSubsystem,
                    QFSystemBus::failure(QStringLiteral("read the system bus"), processed).message);
                return;
            }
            std::uint64_t timeout = UINT64_MAX;
            (void)sd_bus_get_timeout(bus.get(), &timeout);
            // Built anew each round, because the events sd-bus wants change with its pending
            // output. It also zeroes `revents`, so after an interrupted poll the stop test below
            // reads no stale value.
            pollfd entries[2] = {{sd_bus_get_fd(bus.get()), short(sd_bus_get_events(bus.get())), 0},
                                 {stop.get(), POLLIN, 0}};
            const int wait = timeout == UINT64_MAX ? -1 : int(timeout / 1000 + 1);
            if (::poll(entries, 2, wait) < 0 && errno != EINTR) {
                return;
            }
            // The eventfd is never read, so it stays readable: a stop signalled while the handler
            // is running is still seen at the next poll.
            if ((entries[1].revents & POLLIN) != 0) {
                return;
            }
        }
    }
};

QFLogindSleep::QFLogindSleep() = default;

// Joining waits for a handler call in progress to return, so the object must not be destroyed from
// inside its own handler.
QFLogindSleep::~QFLogindSleep() {
    if (m_watcher && m_watcher->thread.joinable()) {
        const std::uint64_t one = 1;
        // Adding one to an eventfd fails only for a bad descriptor, which the watcher owns.
        [[maybe_unused]] const ssize_t woken = ::write(m_watcher->stop.get(), &one, sizeof one);
        m_watcher->thread.join();
    }
}

QFStatus QFLogindSleep::start(Handler handler) {
    const QString operation = QStringLiteral("watch PrepareForSleep");
    QFResult<BusPtr> bus = QFSystemBus::open(operation);
    if (!bus) {
        return bus.error();
    }
    auto watcher = std::make_unique<Watcher>();
    watcher->bus = std::move(bus).value();
    watcher->handler = std::move(handler);
    watcher->stop = QFFileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!watcher->stop.isValid()) {
        return QFError::fromErrno(errno, QStringLiteral("eventfd for the sleep watcher"));
    }
    sd_bus_slot* slot = nullptr;
    // Synchronous: the bus has the subscription before this returns, so no notice is missed.
    const int result =
        sd_bus_match_signal(watcher->bus.get(), &slot, kService, kObject, kInterface,
                            "PrepareForSleep", &Watcher::prepareForSleep, watcher.get());
    if (result < 0) {
        return QFSystemBus::failure(operation, result);
    }
    watcher->match.reset(slot);
    // The thread gets the plain pointer, as `watcher` is moved from below. The move leaves the
    // object at the same address, so this pointer and the one given to the subscription stay
    // valid.
    Watcher* serving = watcher.get();
    watcher->thread = std::thread([serving] { serving->run(); });
    m_watcher = std::move(watcher);
    return {};
}

QFResult<QFFileDescriptor> QFLogindSleep::takeDelayInhibitor(const QString& who,
                                                             const QString& why) {
    const QString operation = QStringLiteral("take a sleep delay inhibitor");
    QFResult<BusPtr> bus = QFSystemBus::open(operation);
    if (!bus) {
        return bus.error();
    }
    BusError error;
    sd_bus_message* reply = nullptr;
    const int result = sd_bus_call_method(
        bus.value().get(), kService, kObject, kInterface, "Inhibit", error.get(), &reply, "ssss",
        "sleep", who.toUtf8().constData(), why.toUtf8().constData(), "delay");
    // Takes ownership before the result is checked, so that every return below releases the reply.
    const MessagePtr owned(reply);
    if (result < 0) {
        return QFSystemBus::failure(operation, result, error.get());
    }
    int descriptor = -1;
    const int read = sd_bus_message_read(reply, "h", &descriptor);
    if (read < 0) {
        return QFSystemBus::failure(operation + QStringLiteral(": read the reply"), read);
    }
    // The descriptor belongs to the reply: keep a duplicate of our own.
    QFFileDescriptor held(::fcntl(descriptor, F_DUPFD_CLOEXEC, 3));
    // The duplicate is numbered 3 or higher, clear of the standard streams. Being close-on-exec,
    // it is not kept open by a program this process starts, which would go on delaying the sleep
    // after the holder had closed it.
    if (!held.isValid()) {
        return QFError::fromErrno(errno, operation);
    }
    return held;
}
