/** @brief sd-bus handles and errors for the system-bus clients of the platform layer. */
#pragma once

#include "framework/core/QFError.h"

#include <systemd/sd-bus.h>

#include <QString>

#include <memory>

/// Owning handles of sd-bus objects, an error holder, and the one way this code opens the
/// system bus (DBUS_SYSTEM_BUS_ADDRESS is honoured). Thread contract: an sd-bus connection is used
/// by one thread at a time; these helpers keep no state.
namespace QFSystemBus {

/// Closing drops whatever is still queued: callers wait for their replies first.
struct BusClose {
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusClose>;

struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

struct SlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

class BusError {
public:
    BusError() = default;
    ~BusError() { sd_bus_error_free(&m_error); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;

    sd_bus_error* get() { return &m_error; }

private:
    sd_bus_error m_error{}; // all zero: SD_BUS_ERROR_NULL, spelt without its C compound literal
};

/// The failure of `operation`: the bus's error name and message when it has one, else the
/// negative errno `result`.
QFError failure(const QString& operation, int result, const sd_bus_error* error = nullptr);

/// A new connection to the system bus.
QFResult<BusPtr> open(const QString& operation);

} // namespace QFSystemBus
