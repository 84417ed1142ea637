/*
 * Runs the read and write loops over an abstract stream, so one set of rules for time limits,
 * interrupted waits and partial transfers serves each transport. Each round asks the limit how
 * long it may wait, waits only if the stream holds no input or cannot take output, then moves some
 * bytes. A total limit shrinks from round to round, while an idle limit starts afresh with each
 * wait.
 */
#include "framework/net/sockets/QFStreamLoops.h"

#include "framework/core/QFBuffer.h"
#include "framework/net/sockets/QFSocketTimeout.h"

#include <algorithm>
#include <cerrno>

namespace {

/// Bytes asked for per read until the close, so that a large limit needs no large scratch area.
constexpr qint64 kReadSlice = qint64{256} * 1024;

/// A failed wait that is worth repeating.
bool interrupted(int ready) {
    // Reads errno, so it must come right after the wait, with no other call in between.
    return ready < 0 && (errno == EINTR || errno == EAGAIN);
}

} // namespace

QFStreamLoops::Limit::Limit(Kind kind, int seconds)
    : m_kind(kind), m_seconds(seconds), m_start(QFSocketTimeout::nowSeconds()) {}

QFStreamLoops::Limit QFStreamLoops::Limit::total(int seconds) {
    return Limit(Kind::Total, seconds);
}

QFStreamLoops::Limit QFStreamLoops::Limit::idle(int seconds) {
    // A wait of 0 means without limit, so an idle limit below one second is turned into `none`
    // openly.
    return seconds < 1 ? none() : Limit(Kind::Idle, seconds);
}

QFStreamLoops::Limit QFStreamLoops::Limit::none() {
    return Limit(Kind::None, 0);
}

std::optional<int> QFStreamLoops::Limit::nextWait() const {
    switch (m_kind) {
    case Kind::Total: {
        const int left = QFSocketTimeout::secondsLeft(m_start, m_seconds);
        // Never hands out 0, which would wait forever. With 0.9 s left the truncated value is 0,
        // and the loop gives up instead.
        return left < 1 ? std::nullopt : std::optional<int>(left);
    }
    case Kind::Idle:
        return m_seconds;
    case Kind::None:
        break;
    }
    return 0;
}

bool QFStreamLoops::Limit::passed() const {
    // For the inner loops, which keep reading held input without asking `nextWait`; a steady flow
    // could otherwise outlast a total limit.
    return m_kind == Kind::Total && QFSocketTimeout::nowSeconds() - m_start >= m_seconds;
}

std::unique_ptr<QFBuffer> QFStreamLoops::readTerminatedBy(Stream& stream, const void* terminator,
                                                          int terminatorLength,
                                                          const Limit& limit) {
    std::unique_ptr<QFBuffer> buffer = QFBuffer::create();
    if (!buffer) {
        return nullptr;
    }
    for (;;) {
        const std::optional<int> wait = limit.nextWait();
        if (!wait) {
            return nullptr;
        }
        if (!stream.holdsInput()) {
            const int ready = stream.waitReadable(*wait);
            if (interrupted(ready)) {
                continue; // a signal is no reason to throw away what was read
            }
            if (ready <= 0) {
                return nullptr;
            }
        }
        do {
            // One byte at a time, so nothing behind the terminator is consumed and the next reader
            // finds it. A result of 0 only means nothing came yet.
            const qint64 received = stream.readInto(1, *buffer);
            if (received < 0) {
                return nullptr;
            }
            if (received > 0 && buffer->terminatedWithBytes(terminator, terminatorLength)) {
                return buffer;
            }
        } while (stream.holdsInput() && !limit.passed());
    }
}

std::unique_ptr<QFBuffer> QFStreamLoops::readTerminatedByString(Stream& stream,
                                                                const QString& terminator,
                                                                const Limit& limit) {
    const QByteArray bytes = terminator.toUtf8();
    const int length = static_cast<int>(std::min<qsizetype>(terminator.length(), bytes.size()));
    return readTerminatedBy(stream, bytes.constData(), length, limit);
}

QString QFStreamLoops::readString(Stream& stream, const QString& terminator, const Limit& limit) {
    std::unique_ptr<QFBuffer> buffer = readTerminatedByString(stream, terminator, limit);
    return buffer ? buffer->readString() : QString();
}

std::unique_ptr<QFBuffer> QFStreamLoops::readUntilClose(Stream& stream, qint64 maxLength,
                                                        const Limit& limit) {
    // The limit doubles as the buffer's size, so a full buffer is how the loop below notices that
    // the limit was reached.
    std::unique_ptr<QFBuffer> buffer =
        QFBuffer::create(maxLength >= 1 ? maxLength : QFBuffer::kDefaultSize);
    if (!buffer) {
        return nullptr;
    }
    // Running out of time ends the read like the peer's close does: what arrived is kept.
    for (bool reading = true; reading;) {
        const std::optional<int> wait = limit.nextWait();
        if (!wait) {
            break;
        }
        if (!stream.holdsInput()) {
            const int ready = stream.waitReadable(*wait);
            if (interrupted(ready)) {
                continue;
            }
            if (ready <= 0) {
                break;
            }
        }
        do {
            // Never asks for more than still fits. With a limit of 600 KiB, two full slices of 256
            // KiB leave a last request of 88 KiB.
            const auto count =
                static_cast<quint32>(std::min<qint64>(buffer->availableLength(), kReadSlice));
            if (stream.readInto(count, *buffer) < 0 || buffer->availableLength() == 0) {
                reading = false;
                break;
            }
        } while (stream.holdsInput() && !limit.passed());
    }
    return buffer->length() >= 1 ? std::move(buffer) : nullptr;
}

QFStreamLoops::Sent QFStreamLoops::send(Stream& stream, const char* bytes, qint64 length,
                                        bool waitForAll, const Limit& limit) {
    Sent sent;
    for (;;) {
        // Once all bytes are handed over, further rounds write nothing and only drain the output
        // the stream still holds.
        const qint64 taken =
            sent.bytes < length ? stream.write(bytes + sent.bytes, length - sent.bytes) : 0;
        if (taken < 0) {
            sent.failed = true;
            return sent;
        }
        sent.bytes += taken;
        const bool done = sent.bytes == length;
        if (!waitForAll || (done && !stream.outputPending())) {
            return sent;
        }
        const std::optional<int> wait = limit.nextWait();
        // Running out of time is not a failure: the caller gets the count so far.
        if (!wait) {
            return sent;
        }
        // Wait only while the transport is full: rather than spin on it, or pile up output.
        if ((taken == 0 || stream.outputPending()) && stream.waitWritable(*wait) < 0 &&
            errno != EINTR) {
            stream.waitFailed();
            sent.failed = true;
            return sent;
        }
        // Until everything is handed over, the next write moves things along; after that only a
        // flush can.
        if (done && !stream.flushOutput()) {
            sent.failed = true;
            return sent;
        }
    }
}

qint64 QFStreamLoops::sendBytes(Stream& stream, const void* bytes, qint64 length, bool waitForAll,
                                const Limit& limit) {
    if (bytes == nullptr || length <= 0) {
        return 0;
    }
    const Sent sent = send(stream, static_cast<const char*>(bytes), length, waitForAll, limit);
    return sent.failed ? -1 : sent.bytes;
}

qint64 QFStreamLoops::sendBuffer(Stream& stream, QFBuffer& buffer, bool waitForAll) {
    const QByteArray copy = buffer.rawData();
    if (copy.isEmpty()) {
        return 0;
    }
    const Sent sent = send(stream, copy.constData(), copy.size(), waitForAll, Limit::none());
    // Removes what was sent even after a failure, so nothing goes out twice: if 400 of 1000 bytes
    // were sent, 600 remain and the result is -1.
    buffer.removeData(sent.bytes);
    return sent.failed ? -1 : sent.bytes;
}

bool QFStreamLoops::sendText(Stream& stream, const QString& text, const Limit& limit) {
    const QByteArray bytes = text.toUtf8();
    // A timeout gives a short count and so false; empty text gives 0 of 0 and so true.
    return sendBytes(stream, bytes.constData(), bytes.size(), true, limit) == bytes.size();
}
