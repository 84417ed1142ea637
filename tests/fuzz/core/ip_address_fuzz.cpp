/** @brief Fuzzes the address, network and Ethernet-address parsers with arbitrary text. */
#include "framework/core/addresses/QFEtherAddress.h"
#include "framework/core/addresses/QFIPNetwork.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Feeds one text to three parsers in turn. Where a parser accepts it, the value's own text form is
// parsed again and must give an equal value; the input itself may be spelled differently from that
// form.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

    const QFIPAddress address(text);
    if (address.isValid()) {
        // Canonical text must parse back to the same address.
        const QFIPAddress again(address.address());
        if (!again.isValid() || again.address() != address.address()) {
            std::abort();
        }
        (void)address.arpaAddress();
    }
    (void)QFIPAddress::hexFormatToDecimal(text);

    // The accessors run even when the network or address is invalid, so they must cope with a
    // failed parse.
    const QFIPNetwork network(text);
    (void)network.addressAndMask();
    (void)network.shortAddressAndMask();
    (void)network.maskAsInt();
    (void)network.isDefault();
    (void)network.networkContainsIPAddress(address);
    // Only a valid network with a non-negative prefix has to survive the trip through its short
    // form.
    if (network.isValid() && network.prefix() >= 0) {
        const QFIPNetwork again(network.shortAddressAndMask());
        if (again.prefix() != network.prefix() || again.address() != network.address()) {
            std::abort();
        }
    }

    // Text that is not an Ethernet address gives an empty result and skips the check.
    if (const auto ether = QFEtherAddress::etherAddressWithAddress(text)) {
        const auto again = QFEtherAddress::etherAddressWithAddress(ether->address());
        if (!again || again->address() != ether->address()) {
            std::abort();
        }
    }
    return 0;
}
