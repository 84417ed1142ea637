/** @brief The loops the TCP and TLS sockets share: read up to a terminator, read until the peer
 *  closes, send everything. */
#pragma once

#include <QString>

#include <memory>
#include <optional>

class QFBuffer;

/// Class operations only. Each socket plugs in through a Stream and says what its limit means
/// with a Limit; the loops themselves are written once. A loop runs on the thread that uses the
/// socket, and another thread's `close` ends it through the stream's own waits and reads.
class QFStreamLoops {
public:
    QFStreamLoops() = delete;

    /// What the loops need of a socket.
    class Stream {
    public:
        virtual ~Stream() = default;
        /// True while the stream gives bytes without waiting on the transport (decrypted TLS).
        virtual bool holdsInput() { return false; }
        /// Waits up to `seconds` (0: without limit) for the transport to become readable:
        /// positive when readable or closed, 0 when the wait ran out, negative with errno set.
        virtual int waitReadable(int seconds) = 0;
        /// One read of at most `count` bytes appended to `buffer`: the count, 0 when none are
        /// ready, -1 once the stream failed or ended.
        virtual qint64 readInto(quint32 count, QFBuffer& buffer) = 0;
        /// One write: the bytes taken (0 while the transport is full), -1 once the stream failed.
        virtual qint64 write(const char* bytes, qint64 length) = 0;
        /// As `waitReadable`, for room to write.
        virtual int waitWritable(int seconds) = 0;
        /// True while bytes the stream took still wait for the transport.
        virtual bool outputPending() { return false; }
        /// Pushes pending output on without waiting; false once the stream failed.
        virtual bool flushOutput() { return true; }
        /// Told once when a send gives up because a wait failed.
        virtual void waitFailed() {}
    };

    /// A limit in whole seconds, started when it is made.
    class Limit {
    public:
        /// For the whole loop; a wait ends once less than a second is left, so below 1 second
        /// nothing is waited for.
        static Limit total(int seconds);
        /// Each wait gets the limit afresh; below 1 second, no limit.
        static Limit idle(int seconds);
        static Limit none();

        /// Seconds for the next wait (0: without limit); nothing once the limit has passed.
        std::optional<int> nextWait() const;
        /// True once a total limit has passed (never for the others).
        bool passed() const;

    private:
        enum class Kind { Total, Idle, None };
        Limit(Kind kind, int seconds);

        Kind m_kind;
        int m_seconds;
        double m_start;
    };

    /// The bytes through the terminator, terminator included, read one at a time so that
    /// nothing after it is consumed; null when the stream failed or the limit passed first.
    static std::unique_ptr<QFBuffer> readTerminatedBy(Stream& stream, const void* terminator,
                                                      int terminatorLength, const Limit& limit);
    /// The same for a text terminator, matched on its UTF-8 bytes.
    static std::unique_ptr<QFBuffer>
    readTerminatedByString(Stream& stream, const QString& terminator, const Limit& limit);
    /// The text through the terminator; null on failure.
    static QString readString(Stream& stream, const QString& terminator, const Limit& limit);
    /// What arrived until the peer closed, `maxLength` (below 1: the default buffer size) was
    /// reached or the limit passed; null when nothing arrived.
    static std::unique_ptr<QFBuffer> readUntilClose(Stream& stream, qint64 maxLength,
                                                    const Limit& limit);

    /// Writes `length` bytes; without `waitForAll` one write only. The bytes sent (fewer when
    /// the limit passed first), 0 for no bytes, -1 when the stream failed.
    static qint64 sendBytes(Stream& stream, const void* bytes, qint64 length, bool waitForAll,
                            const Limit& limit);
    /// As `sendBytes` without a limit; what was sent is removed from the buffer, also when the
    /// stream failed on the way.
    static qint64 sendBuffer(Stream& stream, QFBuffer& buffer, bool waitForAll);
    /// True when every byte of the text's UTF-8 form was written.
    static bool sendText(Stream& stream, const QString& text, const Limit& limit);

private:
    /// What a send moved, and whether the stream failed.
    struct Sent {
        qint64 bytes = 0;
        bool failed = false;
    };
    static Sent send(Stream& stream, const char* bytes, qint64 length, bool waitForAll,
                     const Limit& limit);
};

/// The stream of a plain socket: one that offers `socketReadSelectWithTimeout`,
/// `readData(count, QFBuffer&)`, `sendOnce(bytes, length)` and `socketWriteSelectWithTimeout`
/// (a socket that keeps them private befriends this class).
template <typename Socket> class QFSocketLoopStream final : public QFStreamLoops::Stream {
public:
    explicit QFSocketLoopStream(Socket& socket) : m_socket(socket) {}
    int waitReadable(int seconds) override { return m_socket.socketReadSelectWithTimeout(seconds); }
    qint64 readInto(quint32 count, QFBuffer& buffer) override {
        return m_socket.readData(count, buffer);
    }
    qint64 write(const char* bytes, qint64 length) override {
        return m_socket.sendOnce(bytes, length);
    }
    int waitWritable(int seconds) override {
        return m_socket.socketWriteSelectWithTimeout(seconds);
    }

private:
    Socket& m_socket;
};
