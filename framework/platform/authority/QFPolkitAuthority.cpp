/*
 * Asks polkit whether a process holds a right, or whether a right exists, through blocking calls
 * on the system bus. Both questions take the same path: open a bus, build the message, send it
 * with the reply timeout, then walk the typed reply. A failure at any step returns at once as an
 * error naming the operation. checkRight sits on top of checkAuthorization and turns such errors
 * into logged refusals.
 */
#include "framework/platform/authority/QFPolkitAuthority.h"

#include "framework/core/QFLog.h"
#include "framework/platform/dbus/QFSystemBus.h"

#include <cerrno>
#include <cstdint>
#include <memory>

namespace {

constexpr const char* kService = "org.freedesktop.PolicyKit1";
constexpr const char* kObject = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kInterface = "org.freedesktop.PolicyKit1.Authority";
// CheckAuthorization flag: polkit may ask the subject's authentication agent.
constexpr std::uint32_t kAllowUserInteraction = 1;

const QString kLogSubsystem = QStringLiteral("authority");

using QFSystemBus::BusError;
using QFSystemBus::BusPtr;
using QFSystemBus::MessagePtr;

// sd-bus reports failure as a negative errno in the result, not in errno. On success the returned
// MessagePtr takes over the new message's reference.
QFResult<MessagePtr> newAuthorityCall(sd_bus* bus, const char* method) {
    sd_bus_message* message = nullptr;
    const int result =
        sd_bus_message_new_method_call(bus, &message, kService, kObject, kInterface, method);
    if (result < 0) {
        return QFSystemBus::failure(QString::fromLatin1(method), result);
    }
    return MessagePtr(message);
}

// Blocks until the reply, an error or the timeout. The D-Bus error goes to failure() along with
// the result, as it carries polkit's own reason where the result is only a number.
QFResult<MessagePtr> call(sd_bus* bus, sd_bus_message* message, const char* method,
                          std::chrono::milliseconds timeout) {
    BusError error;
    sd_bus_message* reply = nullptr;
    // sd-bus counts in microseconds: the default 120 s becomes 120000000.
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    const int result =
        sd_bus_call(bus, message, static_cast<std::uint64_t>(usec), error.get(), &reply);
    if (result < 0) {
        return QFSystemBus::failure(QString::fromLatin1(method), result, error.get());
    }
    return MessagePtr(reply);
}

QString describe(const QFPeerCredentials& subject) {
    return QStringLiteral("pid %1 (uid %2)").arg(subject.pid).arg(subject.uid);
}

} // namespace

QFPolkitAuthority::QFPolkitAuthority(std::chrono::milliseconds replyTimeout)
    : m_replyTimeout(replyTimeout) {}

// Errors and plain refusals both give false but are logged apart, as a warning with the error's
// message or as a notice. A granted right is not logged here.
bool QFPolkitAuthority::checkRight(const QFPeerCredentials& subject, const QString& right,
                                   bool allowInteraction) {
    const QFResult<bool> answer = checkAuthorization(subject, right, allowInteraction);
    if (!answer) {
        QFLog::warning(kLogSubsystem, QStringLiteral("%1 refused to %2: %3")
                                          .arg(right, describe(subject), answer.error().message));
        return false;
    }
    if (!answer.value()) {
        QFLog::notice(kLogSubsystem,
                      QStringLiteral("%1 refused to %2 by polkit").arg(right, describe(subject)));
    }
    return answer.value();
}

QFResult<bool> QFPolkitAuthority::checkAuthorization(const QFPeerCredentials& subject,
                                                     const QString& right,
                                                     bool allowInteraction) const {
    const QString operation = QStringLiteral("CheckAuthorization");
    QFResult<BusPtr> bus = QFSystemBus::open(operation);
    if (!bus) {
        return bus.error();
    }
    QFResult<MessagePtr> request = newAuthorityCall(bus.value().get(), "CheckAuthorization");
    if (!request) {
        return request.error();
    }
    // (sa{sv}) subject, s action, a{ss} details, u flags, s cancellation id.
    const QByteArray action = right.toUtf8();
    // The arguments are variadic, so each must have exactly the width its signature letter names,
    // hence the casts. The 3 counts the subject's dictionary entries, each given as key, variant
    // type and value; the 0 after the action is the entry count of the details, an empty
    // dictionary that takes no further arguments.
    int result =
        sd_bus_message_append(request.value().get(), "(sa{sv})sa{ss}us", "unix-process", 3, "pid",
                              "u", static_cast<std::uint32_t>(subject.pid), "start-time", "t",
                              static_cast<std::uint64_t>(subject.startTime), "uid", "i",
                              static_cast<std::int32_t>(subject.uid), action.constData(), 0,
                              allowInteraction ? kAllowUserInteraction : 0u, "");
    if (result < 0) {
        return QFSystemBus::failure(operation + QStringLiteral(": build the request"), result);
    }
    QFResult<MessagePtr> reply =
        call(bus.value().get(), request.value().get(), "CheckAuthorization", m_replyTimeout);
    if (!reply) {
        return reply.error();
    }
    // (bba{ss}): is_authorized, is_challenge, details. A challenge polkit could not put to an
    // agent comes back as not authorized, which is all that matters here.
    int authorized = 0;
    int challenge = 0;
    result = sd_bus_message_enter_container(reply.value().get(), SD_BUS_TYPE_STRUCT, "bba{ss}");
    if (result > 0) {
        result = sd_bus_message_read(reply.value().get(), "bb", &authorized, &challenge);
    }
    // Zero means the reply ended before the expected value. That is no errno, so it is reported as
    // -EBADMSG; without this an empty reply would pass for a plain refusal.
    if (result <= 0) {
        return QFSystemBus::failure(operation + QStringLiteral(": read the reply"),
                                    result < 0 ? result : -EBADMSG);
    }
    return authorized != 0;
}

// Scans the whole list for an action id equal to the right, byte for byte. The scan goes on after
// a match, so a reply that breaks off later still gives an error.
QFResult<bool> QFPolkitAuthority::isRightDefined(const QString& right) {
    const QString operation = QStringLiteral("EnumerateActions");
    QFResult<BusPtr> bus = QFSystemBus::open(operation);
    if (!bus) {
        return bus.error();
    }
    QFResult<MessagePtr> request = newAuthorityCall(bus.value().get(), "EnumerateActions");
    if (!request) {
        return request.error();
    }
    int result = sd_bus_message_append(request.value().get(), "s", "");
    if (result < 0) {
        return QFSystemBus::failure(operation + QStringLiteral(": build the request"), result);
    }
    QFResult<MessagePtr> reply =
        call(bus.value().get(), request.value().get(), "EnumerateActions", m_replyTimeout);
    if (!reply) {
        return reply.error();
    }
    // a(ssssssuuua{ss}): the action id comes first in each description.
    sd_bus_message* message = reply.value().get();
    const QByteArray wanted = right.toUtf8();
    bool found = false;
    result = sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "(ssssssuuua{ss})");
    // Zero here means the reply holds no array at all, which is an error; an empty array is
    // entered normally and ends as not found.
    if (result == 0) {
        result = -EBADMSG;
    }
    while (result > 0) {
        // Zero from this call is the normal end of the array: the loop stops with result 0, which
        // the check below does not take for an error.
        result = sd_bus_message_enter_container(message, SD_BUS_TYPE_STRUCT, "ssssssuuua{ss}");
        if (result <= 0) {
            break;
        }
        // Points into the reply message, so it is valid only while reply lives and must not be
        // freed.
        const char* actionId = nullptr;
        result = sd_bus_message_read(message, "s", &actionId);
        if (result > 0) {
            found = found || wanted == actionId;
            // sd-bus refuses to leave a struct with unread fields, so the rest is skipped first.
            // The signature is the struct's own without its leading s, which was just read, and
            // must change along with it.
            result = sd_bus_message_skip(message, "sssssuuua{ss}");
        }
        if (result >= 0) {
            result = sd_bus_message_exit_container(message);
        }
    }
    if (result < 0) {
        return QFSystemBus::failure(operation + QStringLiteral(": read the reply"), result);
    }
    return found;
}
