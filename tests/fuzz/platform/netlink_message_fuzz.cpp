/** @brief Fuzzes the decoders of rtnetlink messages: routes, rules, links (and what a link
 *  or address notification means to a watch), addresses, a look-up's next hops, and the requests
 *  that put a link's routes and permanent neighbours back. */
#include "framework/platform/netlink/QFKernelRoutes.h"
#include "framework/platform/netlink/QFLinkTable.h"
#include "framework/platform/netlink/QFLinkWatch.h"
#include "framework/platform/netlink/QFRouteUndoRequests.h"
#include "framework/platform/netlink/QFScopedRouteRules.h"
#include "framework/platform/netlink/linkstate/QFLinkRoutingSnapshot.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte picks the message type; the rest is the message after its header. The
    // header's length is always the true size, as the netlink socket layer guarantees.
    if (size < 1 || size > 65536) {
        return 0;
    }
    static const uint16_t types[] = {RTM_NEWROUTE, RTM_NEWLINK, RTM_DELLINK,  RTM_NEWADDR,
                                     RTM_NEWRULE,  RTM_DELADDR, RTM_DELROUTE, RTM_NEWNEIGH};
    std::vector<uint32_t> storage((sizeof(nlmsghdr) + size + 3) / 4 + 1);
    auto* header = reinterpret_cast<nlmsghdr*>(storage.data());
    header->nlmsg_type = types[data[0] % std::size(types)];
    header->nlmsg_len = static_cast<uint32_t>(sizeof(nlmsghdr) + size - 1);
    std::memcpy(reinterpret_cast<char*>(storage.data()) + sizeof(nlmsghdr), data + 1, size - 1);
    (void)QFKernelRoutes::decode(header, data[0] & 4);
    (void)QFKernelRoutes::nextHopIsOnlink(header, 2, QByteArray::fromHex("c0000201"));
    (void)QFLinkTable::decodeLink(header);
    QString newName;
    (void)QFLinkWatch::changeOf(header, 1, QStringLiteral("utun10"), &newName);
    (void)QFLinkWatch::isRouteChange(header);
    (void)QFLinkTable::decodeAddress(header);
    (void)QFScopedRouteRules::decode(header);
    // A change of any route, undone: the request made is compared and read back as the log does.
    if (const auto undo = QFRouteUndoRequests::undoOf(header)) {
        (void)QFRouteUndoRequests::sameRoute(*undo, *undo);
        (void)QFRouteUndoRequests::putsBack(*undo);
        (void)QFRouteUndoRequests::describe(*undo);
    }
    // The kernel's seeds name links 1 to 5; a request made is read back as the log reads it.
    for (int link = 1; link <= 5; ++link) {
        for (const auto& request : {QFLinkRoutingSnapshot::routeRequest(header, link),
                                    QFLinkRoutingSnapshot::neighbourRequest(header, link)}) {
            if (request) {
                (void)QFLinkRoutingSnapshot::describe(*request);
                // A route set aside is put back aged and taken away by its delete.
                if (const auto aged =
                        QFLinkRoutingSnapshot::aged(*request, std::chrono::seconds(data[0]))) {
                    (void)QFLinkRoutingSnapshot::describe(
                        QFLinkRoutingSnapshot::deleteRequest(*aged));
                }
            }
        }
    }
    return 0;
}
