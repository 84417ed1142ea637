/** @brief One frame of the command channel: a request or a reply, with the wire codec. */
#pragma once

#include "framework/core/QFError.h"
#include "framework/core/propertylists/QFPropertyList.h"

#include <QByteArray>
#include <QVariantMap>

#include <cstdint>
#include <optional>

/// On the wire: a 4-byte big-endian payload length, then the payload, a binary property list
/// {"id": integer, "kind": "request" | "reply", "body": dictionary}. A request's body is the IPC
/// message {"command", "content"}; a reply's body is the reply dictionary. Pure functions, so the
/// decoder can be fuzzed.
struct QFIPCFrame {
    enum class Kind { Request, Reply };

    /// Payloads larger than this are refused and end the channel: the peer is broken or hostile.
    static constexpr quint32 kMaxPayloadSize = 16 * 1024 * 1024;
    static constexpr int kHeaderSize = 4;

    qint64 id = 0;
    Kind kind = Kind::Request;
    QVariantMap body;
    /// What decoding the frame took in memory at most (QFPropertyList::Decoded); 0 for a frame
    /// made here.
    quint64 decodedCost = 0;

    /// What is known of a payload that was read without being kept: its length, its first bytes
    /// and its last (together at most `length`).
    struct PayloadEnds {
        quint32 length = 0;
        QByteArray head;
        QByteArray tail;
    };

    /// Header and payload, ready to write. Fails when the body holds a value that a property list
    /// cannot carry, or the payload would exceed `kMaxPayloadSize`.
    static QFResult<QByteArray> encode(const QFIPCFrame& frame);
    /// The payload length announced by a 4-byte header. Precondition: header.size() == 4.
    static quint32 payloadLength(const QByteArray& header);
    /// Decodes one payload (without its header); `decoding` may end it early.
    static QFResult<QFIPCFrame> decode(const QByteArray& payload,
                                       const QFPropertyList::Decoding& decoding = {});
    /// The id of the request a payload holds, read without decoding the payload: to answer a
    /// request that is not to be decoded. Nothing when the payload's top object is not a
    /// dictionary of a few entries whose "kind" is "request" and whose "id" is an integer, each
    /// key and the kind an ASCII string, as our writer makes them. Where both this and `decode`
    /// find a request, they find the same id.
    static std::optional<qint64> requestId(const QByteArray& payload);
    /// The same from the ends of a payload: nothing also when what it needs lies between them.
    /// Our writer puts the envelope first and its id and kind last, so a request of its making is
    /// found however long its body, unless the body holds the same id or kind values (the writer
    /// keeps one copy of equal values) or more than a few thousand values.
    static std::optional<qint64> requestId(const PayloadEnds& ends);
};
