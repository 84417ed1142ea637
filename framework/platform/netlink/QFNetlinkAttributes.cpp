#include "framework/platform/netlink/QFNetlinkAttributes.h"

#include <libmnl/libmnl.h>

namespace {

// Only attributes whose type fits the table are kept, so a hostile type number can never index
// past it; readers check each payload's length before use.
int collect(const nlattr* attribute, void* data) {
    auto* slots = static_cast<std::array<const nlattr*, 64>*>(data);
    const int type = mnl_attr_get_type(attribute);
    if (type >= 0 && static_cast<std::size_t>(type) < slots->size()) {
        (*slots)[static_cast<std::size_t>(type)] = attribute;
    }
    return MNL_CB_OK;
}

} // namespace

bool QFNetlinkAttributes::parse(const nlmsghdr* message, std::size_t headerSize) {
    m_slots.fill(nullptr);
    return mnl_attr_parse(message, static_cast<unsigned>(headerSize), collect, &m_slots) >= 0;
}

const nlattr* QFNetlinkAttributes::get(int type) const {
    if (type < 0 || static_cast<std::size_t>(type) >= m_slots.size()) {
        return nullptr;
    }
    return m_slots[static_cast<std::size_t>(type)];
}

QByteArray QFNetlinkAttributes::payload(const nlattr* attribute) {
    if (attribute == nullptr) {
        return {};
    }
    return QByteArray(static_cast<const char*>(mnl_attr_get_payload(attribute)),
                      mnl_attr_get_payload_len(attribute));
}

std::optional<quint32> QFNetlinkAttributes::u32(const nlattr* attribute) {
    if (attribute == nullptr || mnl_attr_validate(attribute, MNL_TYPE_U32) < 0) {
        return std::nullopt;
    }
    return mnl_attr_get_u32(attribute);
}
