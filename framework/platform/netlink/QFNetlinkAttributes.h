/** @brief The attributes of one rtnetlink message, found by type, with length-checked readers. */
#pragma once

#include <QByteArray>

#include <array>
#include <cstddef>
#include <optional>

struct nlattr;
struct nlmsghdr;

/// Linux backend only. Holds pointers into the message it parsed, so it is valid only as long as
/// that message is. Attributes of a type beyond the table (64 and up) are left out; so are all but
/// the last of repeated ones. Thread contract: like any value.
class QFNetlinkAttributes {
public:
    /// Collects the attributes that follow the message's family header of `headerSize` bytes.
    /// False when they cannot be walked; the caller has checked the message holds that header.
    [[nodiscard]] bool parse(const nlmsghdr* message, std::size_t headerSize);
    /// The attribute of `type`; nullptr when the message has none.
    const nlattr* get(int type) const;

    /// The attribute's whole payload; empty for nullptr.
    static QByteArray payload(const nlattr* attribute);
    /// The attribute's 32-bit value; none for nullptr or a payload of another length.
    static std::optional<quint32> u32(const nlattr* attribute);

private:
    std::array<const nlattr*, 64> m_slots{};
};
