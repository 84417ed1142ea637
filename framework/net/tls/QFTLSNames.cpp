/*
 * Turns the numbers that describe a TLS connection into text for a report. Two constant tables
 * hold the names: the cipher table is binary searched by suite code, the much shorter protocol
 * table is scanned. A version takes two steps, since protocolNumber() maps OpenSSL's constant to
 * the small numbering that sslProtocolToString() looks up, while a suite code goes straight to
 * cipherToString(). A lookup that finds no row still answers, with the number in hexadecimal. The
 * functions share only the constant tables, so they can be called in whatever order.
 */
#include "framework/net/tls/QFTLSNames.h"

#include <algorithm>
#include <iterator>

namespace {

// One row of the cipher table. It stays a plain aggregate so that the whole table can be a
// compile-time constant, with names that are string literals and need no owner.
struct CipherName {
    // The suite's two bytes as TLS sends them, high byte first: C0 2F on the wire is 0xC02F here.
    // This is the search key, so a new row has to go in at its numeric place, and a code should
    // appear once.
    quint16 code;
    // Kept to ASCII, because the lookup converts it with fromLatin1().
    const char* name;
};

// The names the IANA TLS cipher-suite registry gives these codes, the oldest (through 0x001D,
// FORTEZZA included) with their original "SSL_" prefix; sorted by code.
constexpr CipherName kCiphers[] = {
    {0x0000, "SSL_NULL_WITH_NULL_NULL"},
    {0x0001, "SSL_RSA_WITH_NULL_MD5"},
    {0x0002, "SSL_RSA_WITH_NULL_SHA"},
    {0x0003, "SSL_RSA_EXPORT_WITH_RC4_40_MD5"},
    {0x0004, "SSL_RSA_WITH_RC4_128_MD5"},
    {0x0005, "SSL_RSA_WITH_RC4_128_SHA"},
    {0x0006, "SSL_RSA_EXPORT_WITH_RC2_CBC_40_MD5"},
    {0x0007, "SSL_RSA_WITH_IDEA_CBC_SHA"},
    {0x0008, "SSL_RSA_EXPORT_WITH_DES40_CBC_SHA"},
    {0x0009, "SSL_RSA_WITH_DES_CBC_SHA"},
    {0x000A, "SSL_RSA_WITH_3DES_EDE_CBC_SHA"},
    {0x000B, "SSL_DH_DSS_EXPORT_WITH_DES40_CBC_SHA"},
    {0x000C, "SSL_DH_DSS_WITH_DES_CBC_SHA"},
    {0x000D, "SSL_DH_DSS_WITH_3DES_EDE_CBC_SHA"},
    {0x000E, "SSL_DH_RSA_EXPORT_WITH_DES40_CBC_SHA"},
    {0x000F, "SSL_DH_RSA_WITH_DES_CBC_SHA"},
    {0x0010, "SSL_DH_RSA_WITH_3DES_EDE_CBC_SHA"},
    {0x0011, "SSL_DHE_DSS_EXPORT_WITH_DES40_CBC_SHA"},
    {0x0012, "SSL_DHE_DSS_WITH_DES_CBC_SHA"},
    {0x0013, "SSL_DHE_DSS_WITH_3DES_EDE_CBC_SHA"},
    {0x0014, "SSL_DHE_RSA_EXPORT_WITH_DES40_CBC_SHA"},
    {0x0015, "SSL_DHE_RSA_WITH_DES_CBC_SHA"},
    {0x0016, "SSL_DHE_RSA_WITH_3DES_EDE_CBC_SHA"},
    {0x0017, "SSL_DH_anon_EXPORT_WITH_RC4_40_MD5"},
    {0x0018, "SSL_DH_anon_WITH_RC4_128_MD5"},
    {0x0019, "SSL_DH_anon_EXPORT_WITH_DES40_CBC_SHA"},
    {0x001A, "SSL_DH_anon_WITH_DES_CBC_SHA"},
    {0x001B, "SSL_DH_anon_WITH_3DES_EDE_CBC_SHA"},
    {0x001C, "SSL_FORTEZZA_DMS_WITH_NULL_SHA"},
    {0x001D, "SSL_FORTEZZA_DMS_WITH_FORTEZZA_CBC_SHA"},
    {0x002C, "TLS_PSK_WITH_NULL_SHA"},
    {0x002D, "TLS_DHE_PSK_WITH_NULL_SHA"},
    {0x002E, "TLS_RSA_PSK_WITH_NULL_SHA"},
    {0x002F, "TLS_RSA_WITH_AES_128_CBC_SHA"},
    {0x0030, "TLS_DH_DSS_WITH_AES_128_CBC_SHA"},
    {0x0031, "TLS_DH_RSA_WITH_AES_128_CBC_SHA"},
    {0x0032, "TLS_DHE_DSS_WITH_AES_128_CBC_SHA"},
    {0x0033, "TLS_DHE_RSA_WITH_AES_128_CBC_SHA"},
    {0x0034, "TLS_DH_anon_WITH_AES_128_CBC_SHA"},
    {0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA"},
    {0x0036, "TLS_DH_DSS_WITH_AES_256_CBC_SHA"},
    {0x0037, "TLS_DH_RSA_WITH_AES_256_CBC_SHA"},
    {0x0038, "TLS_DHE_DSS_WITH_AES_256_CBC_SHA"},
    {0x0039, "TLS_DHE_RSA_WITH_AES_256_CBC_SHA"},
    {0x003A, "TLS_DH_anon_WITH_AES_256_CBC_SHA"},
    {0x003B, "TLS_RSA_WITH_NULL_SHA256"},
    {0x003C, "TLS_RSA_WITH_AES_128_CBC_SHA256"},
    {0x003D, "TLS_RSA_WITH_AES_256_CBC_SHA256"},
    {0x003E, "TLS_DH_DSS_WITH_AES_128_CBC_SHA256"},
    {0x003F, "TLS_DH_RSA_WITH_AES_128_CBC_SHA256"},
    {0x0040, "TLS_DHE_DSS_WITH_AES_128_CBC_SHA256"},
    {0x0067, "TLS_DHE_RSA_WITH_AES_128_CBC_SHA256"},
    {0x0068, "TLS_DH_DSS_WITH_AES_256_CBC_SHA256"},
    {0x0069, "TLS_DH_RSA_WITH_AES_256_CBC_SHA256"},
    {0x006A, "TLS_DHE_DSS_WITH_AES_256_CBC_SHA256"},
    {0x006B, "TLS_DHE_RSA_WITH_AES_256_CBC_SHA256"},
    {0x006C, "TLS_DH_anon_WITH_AES_128_CBC_SHA256"},
    {0x006D, "TLS_DH_anon_WITH_AES_256_CBC_SHA256"},
    {0x008A, "TLS_PSK_WITH_RC4_128_SHA"},
    {0x008B, "TLS_PSK_WITH_3DES_EDE_CBC_SHA"},
    {0x008C, "TLS_PSK_WITH_AES_128_CBC_SHA"},
    {0x008D, "TLS_PSK_WITH_AES_256_CBC_SHA"},
    {0x008E, "TLS_DHE_PSK_WITH_RC4_128_SHA"},
    {0x008F, "TLS_DHE_PSK_WITH_3DES_EDE_CBC_SHA"},
    {0x0090, "TLS_DHE_PSK_WITH_AES_128_CBC_SHA"},
    {0x0091, "TLS_DHE_PSK_WITH_AES_256_CBC_SHA"},
    {0x0092, "TLS_RSA_PSK_WITH_RC4_128_SHA"},
    {0x0093, "TLS_RSA_PSK_WITH_3DES_EDE_CBC_SHA"},
    {0x0094, "TLS_RSA_PSK_WITH_AES_128_CBC_SHA"},
    {0x0095, "TLS_RSA_PSK_WITH_AES_256_CBC_SHA"},
    {0x009C, "TLS_RSA_WITH_AES_128_GCM_SHA256"},
    {0x009D, "TLS_RSA_WITH_AES_256_GCM_SHA384"},
    {0x009E, "TLS_DHE_RSA_WITH_AES_128_GCM_SHA256"},
    {0x009F, "TLS_DHE_RSA_WITH_AES_256_GCM_SHA384"},
    {0x00A0, "TLS_DH_RSA_WITH_AES_128_GCM_SHA256"},
    {0x00A1, "TLS_DH_RSA_WITH_AES_256_GCM_SHA384"},
    {0x00A2, "TLS_DHE_DSS_WITH_AES_128_GCM_SHA256"},
    {0x00A3, "TLS_DHE_DSS_WITH_AES_256_GCM_SHA384"},
    {0x00A4, "TLS_DH_DSS_WITH_AES_128_GCM_SHA256"},
    {0x00A5, "TLS_DH_DSS_WITH_AES_256_GCM_SHA384"},
    {0x00A6, "TLS_DH_anon_WITH_AES_128_GCM_SHA256"},
    {0x00A7, "TLS_DH_anon_WITH_AES_256_GCM_SHA384"},
    {0x00A8, "TLS_PSK_WITH_AES_128_GCM_SHA256"},
    {0x00A9, "TLS_PSK_WITH_AES_256_GCM_SHA384"},
    {0x00AA, "TLS_DHE_PSK_WITH_AES_128_GCM_SHA256"},
    {0x00AB, "TLS_DHE_PSK_WITH_AES_256_GCM_SHA384"},
    {0x00AC, "TLS_RSA_PSK_WITH_AES_128_GCM_SHA256"},
    {0x00AD, "TLS_RSA_PSK_WITH_AES_256_GCM_SHA384"},
    {0x00AE, "TLS_PSK_WITH_AES_128_CBC_SHA256"},
    {0x00AF, "TLS_PSK_WITH_AES_256_CBC_SHA384"},
    {0x00B0, "TLS_PSK_WITH_NULL_SHA256"},
    {0x00B1, "TLS_PSK_WITH_NULL_SHA384"},
    {0x00B2, "TLS_DHE_PSK_WITH_AES_128_CBC_SHA256"},
    {0x00B3, "TLS_DHE_PSK_WITH_AES_256_CBC_SHA384"},
    {0x00B4, "TLS_DHE_PSK_WITH_NULL_SHA256"},
    {0x00B5, "TLS_DHE_PSK_WITH_NULL_SHA384"},
    {0x00B6, "TLS_RSA_PSK_WITH_AES_128_CBC_SHA256"},
    {0x00B7, "TLS_RSA_PSK_WITH_AES_256_CBC_SHA384"},
    {0x00B8, "TLS_RSA_PSK_WITH_NULL_SHA256"},
    {0x00B9, "TLS_RSA_PSK_WITH_NULL_SHA384"},
    {0x00FF, "TLS_EMPTY_RENEGOTIATION_INFO_SCSV"},
    // The TLS 1.3 suites, which a tunnel to a current server negotiates.
    {0x1301, "TLS_AES_128_GCM_SHA256"},
    {0x1302, "TLS_AES_256_GCM_SHA384"},
    {0x1303, "TLS_CHACHA20_POLY1305_SHA256"},
    {0x1304, "TLS_AES_128_CCM_SHA256"},
    {0x1305, "TLS_AES_128_CCM_8_SHA256"},
    {0xC001, "TLS_ECDH_ECDSA_WITH_NULL_SHA"},
    {0xC002, "TLS_ECDH_ECDSA_WITH_RC4_128_SHA"},
    {0xC003, "TLS_ECDH_ECDSA_WITH_3DES_EDE_CBC_SHA"},
    {0xC004, "TLS_ECDH_ECDSA_WITH_AES_128_CBC_SHA"},
    {0xC005, "TLS_ECDH_ECDSA_WITH_AES_256_CBC_SHA"},
    {0xC006, "TLS_ECDHE_ECDSA_WITH_NULL_SHA"},
    {0xC007, "TLS_ECDHE_ECDSA_WITH_RC4_128_SHA"},
    {0xC008, "TLS_ECDHE_ECDSA_WITH_3DES_EDE_CBC_SHA"},
    {0xC009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA"},
    {0xC00A, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA"},
    {0xC00B, "TLS_ECDH_RSA_WITH_NULL_SHA"},
    {0xC00C, "TLS_ECDH_RSA_WITH_RC4_128_SHA"},
    {0xC00D, "TLS_ECDH_RSA_WITH_3DES_EDE_CBC_SHA"},
    {0xC00E, "TLS_ECDH_RSA_WITH_AES_128_CBC_SHA"},
    {0xC00F, "TLS_ECDH_RSA_WITH_AES_256_CBC_SHA"},
    {0xC010, "TLS_ECDHE_RSA_WITH_NULL_SHA"},
    {0xC011, "TLS_ECDHE_RSA_WITH_RC4_128_SHA"},
    {0xC012, "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA"},
    {0xC013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
    {0xC014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA"},
    {0xC015, "TLS_ECDH_anon_WITH_NULL_SHA"},
    {0xC016, "TLS_ECDH_anon_WITH_RC4_128_SHA"},
    {0xC017, "TLS_ECDH_anon_WITH_3DES_EDE_CBC_SHA"},
    {0xC018, "TLS_ECDH_anon_WITH_AES_128_CBC_SHA"},
    {0xC019, "TLS_ECDH_anon_WITH_AES_256_CBC_SHA"},
    {0xC023, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256"},
    {0xC024, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384"},
    {0xC025, "TLS_ECDH_ECDSA_WITH_AES_128_CBC_SHA256"},
    {0xC026, "TLS_ECDH_ECDSA_WITH_AES_256_CBC_SHA384"},
    {0xC027, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256"},
    {0xC028, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384"},
    {0xC029, "TLS_ECDH_RSA_WITH_AES_128_CBC_SHA256"},
    {0xC02A, "TLS_ECDH_RSA_WITH_AES_256_CBC_SHA384"},
    {0xC02B, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
    {0xC02C, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
    {0xC02D, "TLS_ECDH_ECDSA_WITH_AES_128_GCM_SHA256"},
    {0xC02E, "TLS_ECDH_ECDSA_WITH_AES_256_GCM_SHA384"},
    {0xC02F, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
    {0xC030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
    {0xC031, "TLS_ECDH_RSA_WITH_AES_128_GCM_SHA256"},
    {0xC032, "TLS_ECDH_RSA_WITH_AES_256_GCM_SHA384"},
    {0xFF80, "SSL_RSA_WITH_RC2_CBC_MD5"},
    {0xFF81, "SSL_RSA_WITH_IDEA_CBC_MD5"},
    {0xFF82, "SSL_RSA_WITH_DES_CBC_MD5"},
    {0xFF83, "SSL_RSA_WITH_3DES_EDE_CBC_MD5"},
    {0xFFFF, "SSL_NO_SUCH_CIPHERSUITE"},
};

// One row of the protocol table. The number is stored beside the name because the numbering has a
// gap: protocol 10 sits at index 9, so indexing the table by protocol would go wrong from there
// on.
struct ProtocolName {
    // This table's own small number, not an OpenSSL version constant: TLS 1.2 is 8 here, while
    // TLS1_2_VERSION is 0x0303.
    int protocol;
    const char* name;
};

// Numbered as the protocol numbers of protocolNumber(); 9 and 11 are datagram protocols, which a
// TLS socket never negotiates.
constexpr ProtocolName kProtocols[] = {
    {0, "Unknown"},    {1, "SSLv2"}, {2, "SSLv3"},   {3, "SSLv3 Only"}, {4, "TLSv1"},
    {5, "TLSv1 Only"}, {6, "All"},   {7, "TLSv1.1"}, {8, "TLSv1.2"},    {10, "TLSv1.3"},
};

} // namespace

// Expects a number as protocolNumber() returns it. 10 gives "TLSv1.3", whereas 9 has no row and
// gives "Unknown protocol: 9". The plain "Unknown" is the name of row 0, a different answer from
// the fallback text.
QString QFTLSNames::sslProtocolToString(int protocol) {
    const auto* end = std::end(kProtocols);
    // A linear scan is enough for ten rows and, unlike the cipher search, does not depend on their
    // order.
    const auto* found =
        std::find_if(std::begin(kProtocols), end,
                     [protocol](const ProtocolName& entry) { return entry.protocol == protocol; });
    // Without a match the pointer is one past the last row, so it must not be read before this
    // test.
    if (found != end) {
        return QString::fromLatin1(found->name);
    }
    // Base 16 without prefix or padding: 11 becomes "B", and an OpenSSL constant passed in
    // directly, such as 0x0303, shows up as "303". Only the digits are put in upper case, not the
    // sentence.
    return QStringLiteral("Unknown protocol: %1").arg(QString::number(protocol, 16).toUpper());
}

// Looks the suite up by binary search, which gives right answers only while kCiphers stays in
// ascending order of code; a misplaced row could hide itself or others.
QString QFTLSNames::cipherToString(quint16 cipher) {
    const auto* end = std::end(kCiphers);
    // Finds the first row whose code is not below the one asked for, which is not yet a match:
    // 0x0041 falls in the gap after 0x0040 and lands on the row of 0x0067. The lambda takes the
    // row first and the code second, the order in which lower_bound passes them.
    const auto* found =
        std::lower_bound(std::begin(kCiphers), end, cipher,
                         [](const CipherName& entry, quint16 code) { return entry.code < code; });
    // The equality test turns the nearest row into an exact match; without it 0x0041 would be
    // reported under the name of 0x0067. The end test comes first to guard the read. With 0xFFFF
    // as the last row every 16-bit code stops inside the table, but that would change if the row
    // were removed.
    if (found != end && found->code == cipher) {
        return QString::fromLatin1(found->name);
    }
    // Leading zeros are dropped, so 0x0041 reads "Unknown cipher: 41" and 0xCCA8 reads "Unknown
    // cipher: CCA8".
    return QStringLiteral("Unknown cipher: %1").arg(QString::number(cipher, 16).toUpper());
}

// Bridges OpenSSL's numbering to the one of kProtocols: TLS1_3_VERSION becomes 10, which
// sslProtocolToString() names "TLSv1.3". The results must stay in step with that table, as nothing
// checks one against the other.
int QFTLSNames::protocolNumber(int openSSLVersion) {
    switch (openSSLVersion) {
    case SSL3_VERSION:
        return 2;
    // Maps to 4, the plain "TLSv1" row; 5, the "Only" variant, is never returned, just as SSL 3.0
    // gives 2 and not 3.
    case TLS1_VERSION:
        return 4;
    case TLS1_1_VERSION:
        return 7;
    case TLS1_2_VERSION:
        return 8;
    case TLS1_3_VERSION:
        return 10;
    // Other values, 0 and the datagram versions among them, become 0, which has a row of its own
    // and so reads "Unknown". The original value is lost here, so a caller that wants to report it
    // must keep it.
    default:
        return 0;
    }
}
