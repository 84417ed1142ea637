/** @brief DNS query and answer messages of the user-space resolver, made and read by glibc. */
#include "helper/webrequest/virtualnet/QFDNSMessage.h"

#include <arpa/nameser.h>
#include <resolv.h>

// Builds DNS queries and reads replies with the glibc resolver functions, without sending anything
// itself. The caller picks the identifier, puts it in the query and passes the same one when the
// reply is read, which ties the two together. Reading keeps three results apart: addresses, an
// empty list for a definite "none", and no value when the reply is unusable.
QByteArray QFDNSMessage::makeQuery(const QString& name, int type, quint16 id) {
    const QByteArray ascii = name.toUtf8();
    // The library takes a C string, so a zero byte would silently cut the name and ask for another
    // one.
    if (ascii.isEmpty() || ascii.contains('\0')) {
        return {};
    }
    unsigned char message[NS_PACKETSZ];
    const int length = res_mkquery(ns_o_query, ascii.constData(), ns_c_in, type, nullptr, 0,
                                   nullptr, message, sizeof message);
    // Covers the library's negative error result as well as anything shorter than the DNS header.
    if (length < NS_HFIXEDSZ) {
        return {};
    }
    // Overwrites the identifier the library chose with the caller's, high byte first: 0x1234
    // becomes 0x12, 0x34.
    message[0] = static_cast<unsigned char>(id >> 8);
    message[1] = static_cast<unsigned char>(id & 0xff);
    return QByteArray(reinterpret_cast<const char*>(message), length);
}

std::optional<QList<QFIPAddress>> QFDNSMessage::parseAnswer(const QByteArray& reply, quint16 id,
                                                            int type) {
    ns_msg message;
    if (ns_initparse(reinterpret_cast<const unsigned char*>(reply.constData()),
                     static_cast<int>(reply.size()), &message) != 0) {
        return std::nullopt;
    }
    if (ns_msg_id(message) != id || ns_msg_getflag(message, ns_f_qr) != 1) {
        return std::nullopt;
    }
    // No such name is an answer; any other failure sends the question to the next server.
    const int rcode = ns_msg_getflag(message, ns_f_rcode);
    if (rcode == ns_r_nxdomain) {
        return QList<QFIPAddress>();
    }
    if (rcode != ns_r_noerror) {
        return std::nullopt;
    }
    const int wanted = type == ns_t_a ? 4 : 16;
    QList<QFIPAddress> addresses;
    const int count = ns_msg_count(message, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr record;
        // One unreadable record rejects the whole reply, including addresses already collected.
        if (ns_parserr(&message, ns_s_an, i, &record) != 0) {
            return std::nullopt;
        }
        // Other records, such as the CNAMEs of an alias chain, are skipped without error. The
        // length test guards the fixed-size copy below.
        if (ns_rr_type(record) != type || ns_rr_class(record) != ns_c_in ||
            ns_rr_rdlen(record) != wanted) {
            continue;
        }
        const QByteArray bytes(reinterpret_cast<const char*>(ns_rr_rdata(record)), wanted);
        const QFIPAddress address(QFIPAddress::addressTextWithBytes(bytes));
        if (address.isValid() && !addresses.contains(address)) {
            addresses.append(address);
        }
    }
    return addresses;
}
