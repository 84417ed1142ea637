/** @brief Fuzzes the web-request resolver's reading of a DNS server's answer. */
#include "helper/webrequest/virtualnet/QFDNSMessage.h"

#include <arpa/nameser.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray reply(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const quint16 id = size >= 2 ? static_cast<quint16>((data[0] << 8) | data[1]) : 0;
    (void)QFDNSMessage::parseAnswer(reply, id, ns_t_a);
    (void)QFDNSMessage::parseAnswer(reply, id, ns_t_aaaa);
    return 0;
}
