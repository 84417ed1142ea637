/** @brief The requests that undo another program's route changes, made from the kernel's own
 *  description of each change. */
#include "framework/platform/netlink/QFRouteUndoRequests.h"

#include "framework/core/QFLog.h"
#include "framework/platform/netlink/QFKernelRoutes.h"
#include "framework/platform/netlink/QFNetlinkSocket.h"
#include "framework/platform/netlink/linkstate/QFLinkRoutingSnapshot.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Builds, compares and carries out requests that reverse route changes. A request is one whole
// route message kept as bytes, and the type in its header says whether it adds or deletes.
// `undoOf` makes one from a kernel notification; `perform` later sends a list of them, deletions
// first and then additions in repeated rounds. Since the bytes may lie at any address, they are
// copied to aligned storage or a local header before fields are read or changed.
const QString kSubsystem = QStringLiteral("routes");

/// `request` as a message in storage aligned for its headers; empty when it is not one whole
/// route message.
std::vector<quint64> aligned(const QByteArray& request) {
    if (request.size() < static_cast<qsizetype>(mnl_nlmsg_size(sizeof(rtmsg)))) {
        return {};
    }
    // The extra word rounds up: 28 bytes give 28 / 8 + 1 = 4 words, or 32 bytes. The words start
    // at zero, so the bytes after the message are zero too.
    std::vector<quint64> storage(static_cast<std::size_t>(request.size()) / sizeof(quint64) + 1);
    std::memcpy(storage.data(), request.constData(), static_cast<std::size_t>(request.size()));
    const auto* header = reinterpret_cast<const nlmsghdr*>(storage.data());
    // Walking the attributes and sending both go by nlmsg_len, so a length beyond the bytes held
    // would read past the storage.
    if (header->nlmsg_len != static_cast<quint32>(request.size())) {
        return {};
    }
    return storage;
}

/// The request as one that adds its route, without the time an expiring route had left: what
/// two requests about one route share.
QByteArray routeOf(const QByteArray& request) {
    std::vector<quint64> storage = aligned(request);
    if (storage.empty()) {
        return {};
    }
    auto* header = reinterpret_cast<nlmsghdr*>(storage.data());
    QByteArray kept(reinterpret_cast<const char*>(header),
                    static_cast<qsizetype>(mnl_nlmsg_size(sizeof(rtmsg))));
    const char* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(header));
    for (auto* attribute =
             static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(header, sizeof(rtmsg)));
         mnl_attr_ok(attribute, static_cast<int>(tail - reinterpret_cast<const char*>(attribute)));
         attribute = mnl_attr_next(attribute)) {
        if (mnl_attr_get_type(attribute) != RTA_EXPIRES) {
            // Copied with its padding, so the next attribute starts aligned: a length of 5 takes 8
            // bytes. The rounded-up storage covers the padding of the last attribute as well.
            kept.append(reinterpret_cast<const char*>(attribute),
                        static_cast<qsizetype>(MNL_ALIGN(attribute->nla_len)));
        }
    }
    // Starts from zero so that sequence number and port id do not count in a comparison. The
    // length is set anew because an attribute may be gone: 60 bytes without an 8-byte RTA_EXPIRES
    // leave 52.
    nlmsghdr fixed{};
    std::memcpy(&fixed, kept.constData(), sizeof(fixed));
    fixed.nlmsg_len = static_cast<quint32>(kept.size());
    fixed.nlmsg_type = RTM_NEWROUTE;
    fixed.nlmsg_flags = 0;
    std::memcpy(kept.data(), &fixed, sizeof(fixed));
    return kept;
}

QFStatus send(QFNetlinkSocket& socket, const QByteArray& request) {
    // The copy also shields the caller's bytes: `execute` writes flags and a sequence number into
    // the message, while `perform` may send the same request again in a later round.
    std::vector<quint64> storage = aligned(request);
    if (storage.empty()) {
        return QFError{kSubsystem, EINVAL, QStringLiteral("not a route request")};
    }
    const QString operation =
        (QFRouteUndoRequests::putsBack(request) ? QStringLiteral("put back ")
                                                : QStringLiteral("take away ")) +
        QFRouteUndoRequests::describe(request);
    return socket.execute(reinterpret_cast<nlmsghdr*>(storage.data()), operation);
}

/// Whether the kernel holds the very route `putBack` adds, in any table; nothing when the
/// tables cannot be read.
std::optional<bool> isInTables(QFNetlinkSocket& socket, const QByteArray& putBack) {
    std::vector<quint64> storage = aligned(putBack);
    if (storage.empty()) {
        return std::nullopt;
    }
    const auto* wanted = static_cast<const rtmsg*>(
        mnl_nlmsg_get_payload(reinterpret_cast<const nlmsghdr*>(storage.data())));
    for (int attempt = 0; attempt < QFKernelRoutes::kDumpAttempts; ++attempt) {
        // Starts afresh with each attempt, so a match from a dump that then failed does not count.
        bool found = false;
        alignas(nlmsghdr) std::array<char, QFNetlinkSocket::kRequestSize> buffer{};
        nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
        request->nlmsg_type = RTM_GETROUTE;
        auto* route = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(rtmsg)));
        route->rtm_family = wanted->rtm_family;
        const QFStatus status = socket.dump(
            request,
            [&](const nlmsghdr* message) {
                const std::optional<QByteArray> held = QFLinkRoutingSnapshot::routeRequest(
                    message, QFLinkRoutingSnapshot::kEveryRoute);
                // Once found, further routes are not compared, but the dump still runs to its end.
                found = found || (held && QFRouteUndoRequests::sameRoute(*held, putBack));
            },
            QStringLiteral("dump routes"));
        if (status.ok()) {
            return found;
        }
        if (!QFNetlinkSocket::isWorthAnotherRead(status.error())) {
            QFLog::warning(kSubsystem, status.error().message);
            return std::nullopt;
        }
    }
    // Attempts used up means unknown, not absent: `perform` then keeps the request instead of
    // taking the route for replaced.
    return std::nullopt;
}

} // namespace

std::optional<QByteArray> QFRouteUndoRequests::undoOf(const nlmsghdr* change) {
    std::optional<QByteArray> request =
        QFLinkRoutingSnapshot::routeRequest(change, QFLinkRoutingSnapshot::kEveryRoute);
    // An empty result passes through here too, so below this point there is a request to rewrite.
    if (!request || change->nlmsg_type == RTM_DELROUTE) {
        return request; // removed: added back as it was
    }
    // Added: taken away by the same description, so that only this very route matches.
    nlmsghdr header{};
    std::memcpy(&header, request->constData(), sizeof(header));
    header.nlmsg_type = RTM_DELROUTE;
    // A deletion carries none of the flags that came with the adding form.
    header.nlmsg_flags = 0;
    std::memcpy(request->data(), &header, sizeof(header));
    return request;
}

bool QFRouteUndoRequests::putsBack(const QByteArray& request) {
    nlmsghdr header{};
    // Too short to have a type, so it counts as a removal; `perform` then sends it through `send`,
    // which refuses it with EINVAL, and it is returned as failed.
    if (request.size() < static_cast<qsizetype>(sizeof(header))) {
        return false;
    }
    std::memcpy(&header, request.constData(), sizeof(header));
    return header.nlmsg_type == RTM_NEWROUTE;
}

bool QFRouteUndoRequests::sameRoute(const QByteArray& one, const QByteArray& other) {
    const QByteArray route = routeOf(one);
    // Two malformed requests both reduce to nothing and would otherwise compare equal. Type and
    // flags are levelled by `routeOf`, so an addition and a deletion of one route do match.
    return !route.isEmpty() && route == routeOf(other);
}

QString QFRouteUndoRequests::describe(const QByteArray& request) {
    return QFLinkRoutingSnapshot::describe(routeOf(request));
}

// Returns the requests that could not be carried out: failed removals first, then additions still
// refused, each group in the order given. Additions given up because another route holds the place
// are not among them; they go to `keptOthers`.
QList<QByteArray> QFRouteUndoRequests::perform(const QList<QByteArray>& requests,
                                               QList<QByteArray>* keptOthers) {
    if (requests.isEmpty()) {
        return {};
    }
    auto socket = QFNetlinkSocket::open();
    if (!socket) {
        QFLog::warning(kSubsystem, socket.error().message);
        return requests;
    }
    QList<QByteArray> failed;
    // Removals go before additions, since an added route may hold the very place of one to be put
    // back. They run from the latest change to the earliest, and prepending restores the given
    // order: of A, B, C, C is tried first, yet failures read A, B, C.
    for (auto request = requests.crbegin(); request != requests.crend(); ++request) {
        if (putsBack(*request)) {
            continue;
        }
        const QFStatus status = send(*socket.value(), *request);
        // ESRCH means the route is gone already, which is what the removal was for.
        if (status.failed() && status.error().code != ESRCH) {
            QFLog::warning(kSubsystem, status.error().message);
            failed.prepend(*request);
        }
    }
    QList<QByteArray> waiting;
    for (const QByteArray& request : requests) {
        if (putsBack(request)) {
            waiting.append(request);
        }
    }
    // Each round puts back what it can; one that puts back nothing more ends them.
    QList<QFError> refusals;
    // Rounds spare the caller from ordering routes that depend on each other. With a route through
    // a gateway listed before the route that reaches this gateway, round one refuses the first and
    // adds the second; round two then adds the first.
    while (!waiting.isEmpty()) {
        QList<QByteArray> refused;
        // Only the reasons of the last round are kept, so a refusal that a later round overcame is
        // not logged.
        refusals.clear();
        for (const QByteArray& request : waiting) {
            const QFStatus status = send(*socket.value(), request);
            if (status.ok()) {
                continue;
            }
            if (status.error().code != EEXIST) {
                refused.append(request);
                refusals.append(status.error());
                continue;
            }
            // The kernel holds a route of that network, table and metric: this very one, back
            // already, or another that someone put in its place since (ip route replace), which
            // is theirs and stays.
            const std::optional<bool> back = isInTables(*socket.value(), request);
            // When the tables cannot be read, the request stays for another round. When the same
            // route is found, no branch applies and it counts as done.
            if (!back) {
                refused.append(request);
                refusals.append(status.error());
            } else if (!*back) {
                QFLog::warning(kSubsystem, QStringLiteral("%1 was not put back: another route has "
                                                          "taken its place since, and stays")
                                               .arg(describe(request)));
                if (keptOthers != nullptr) {
                    keptOthers->append(request);
                }
            }
        }
        // Nothing was settled in this round, so another would meet the same tables. Each round
        // that continues shortens the list, which bounds the loop by the number of additions.
        if (refused.size() == waiting.size()) {
            break;
        }
        waiting = refused;
    }
    for (const QFError& refusal : refusals) {
        QFLog::warning(kSubsystem, refusal.message);
    }
    return failed + waiting;
}
