/** @brief Tests of the DNS messages the user-space resolver makes and reads. */
#include "helper/webrequest/virtualnet/QFDNSMessage.h"

#include <gtest/gtest.h>

#include <arpa/nameser.h>

namespace {

/// A reply to `query` with the given flags and A records (4 address bytes each, or any bytes).
QByteArray reply(const QByteArray& query, quint16 flags, const QList<QByteArray>& records,
                 int type = ns_t_a) {
    // The identifier comes from the query, so a test that wants a mismatch asks the parser for
    // another number instead.
    QByteArray bytes = query.left(2);
    // DNS integers are big-endian.
    const auto u16 = [&bytes](int value) {
        bytes.append(static_cast<char>((value >> 8) & 0xff));
        bytes.append(static_cast<char>(value & 0xff));
    };
    u16(flags);
    // One question, then the answer count; the authority and additional counts are zero.
    u16(1);
    u16(static_cast<int>(records.size()));
    u16(0);
    u16(0);
    // Past the 12-byte header lies the question, repeated unchanged.
    bytes.append(query.mid(12));
    for (const QByteArray& data : records) {
        // A compression pointer to offset 12, where the question's name starts.
        u16(0xc00c);
        u16(type);
        u16(ns_c_in);
        // The 32-bit time to live in two halves, 60 seconds in all.
        u16(0);
        u16(60);
        u16(static_cast<int>(data.size()));
        bytes.append(data);
    }
    return bytes;
}

QByteArray v4(int a, int b, int c, int d) {
    const char bytes[] = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                          static_cast<char>(d)};
    // The explicit length keeps zero octets, as in 10.0.0.2.
    return QByteArray(bytes, 4);
}

TEST(DNSMessageTest, QueryCarriesTheIdentifierAndTheName) {
    const QByteArray query =
        QFDNSMessage::makeQuery(QStringLiteral("www.example.com"), ns_t_a, 0x1234);
    ASSERT_GT(query.size(), 12);
    EXPECT_EQ(static_cast<unsigned char>(query.at(0)), 0x12);
    EXPECT_EQ(static_cast<unsigned char>(query.at(1)), 0x34);
    // Each label follows its length. The literal is broken up because `e` and `c` are hexadecimal
    // digits and would be swallowed by the escape before them.
    EXPECT_TRUE(query.contains(QByteArrayLiteral("\x03www\x07"
                                                 "example\x03"
                                                 "com")));
    EXPECT_TRUE(QFDNSMessage::makeQuery(QString(), ns_t_a, 1).isEmpty());
}

TEST(DNSMessageTest, AnswerGivesUniqueAddressesInOrder) {
    const QByteArray query = QFDNSMessage::makeQuery(QStringLiteral("a.example"), ns_t_a, 7);
    const auto answer = QFDNSMessage::parseAnswer(
        reply(query, 0x8180, {v4(10, 0, 0, 2), v4(10, 0, 0, 1), v4(10, 0, 0, 2)}), 7, ns_t_a);
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->size(), 2);
    EXPECT_EQ(answer->at(0).address(), QStringLiteral("10.0.0.2"));
    EXPECT_EQ(answer->at(1).address(), QStringLiteral("10.0.0.1"));
}

TEST(DNSMessageTest, RefusesRepliesThatDoNotAnswerTheQuery) {
    const QByteArray query = QFDNSMessage::makeQuery(QStringLiteral("a.example"), ns_t_a, 7);
    EXPECT_FALSE(QFDNSMessage::parseAnswer(reply(query, 0x8180, {v4(1, 2, 3, 4)}), 8, ns_t_a));
    // 0x0100 lacks the response bit 0x8000, so the message is itself a query.
    EXPECT_FALSE(QFDNSMessage::parseAnswer(reply(query, 0x0100, {v4(1, 2, 3, 4)}), 7, ns_t_a));
    // Response code 2, a server failure, gives no answer at all, while code 3 below, no such name,
    // is an answer with an empty list.
    EXPECT_FALSE(QFDNSMessage::parseAnswer(reply(query, 0x8182, {}), 7, ns_t_a));
    const auto noSuchName = QFDNSMessage::parseAnswer(reply(query, 0x8183, {}), 7, ns_t_a);
    ASSERT_TRUE(noSuchName.has_value());
    EXPECT_TRUE(noSuchName->isEmpty());
    // Twenty bytes end inside the question: the header takes 12 and the question for `a.example`
    // another 15.
    EXPECT_FALSE(
        QFDNSMessage::parseAnswer(reply(query, 0x8180, {v4(1, 2, 3, 4)}).left(20), 7, ns_t_a));
    // A record whose data is not an address's length is skipped, not read past.
    const auto odd = QFDNSMessage::parseAnswer(
        reply(query, 0x8180, {QByteArrayLiteral("\x01\x02"), v4(1, 2, 3, 4)}), 7, ns_t_a);
    ASSERT_TRUE(odd.has_value());
    EXPECT_EQ(odd->size(), 1);
}

} // namespace
