/** @brief The socket base class and the two byte-stream interfaces higher layers use. */
#pragma once

#include <QString>

#include <memory>

class QFBuffer;

/// Base of every socket: not open, and closing does nothing, until a subclass says otherwise.
class QFSocket {
public:
    virtual ~QFSocket() = default;
    virtual bool isOpen() const { return false; }
    virtual void close() {}
};

/// What the TLS client needs of the transport it wraps.
///
/// The raw pair makes one non-blocking attempt: a byte count (> 0); 0 when the peer closed the
/// stream; or a negative value with errno set: EAGAIN or EINTR (try again), ECONNRESET (reset),
/// ENOENT (the transport is closed).
class QFTCPSocketClientProtocol {
public:
    virtual ~QFTCPSocketClientProtocol() = default;
    virtual bool setBlocking(bool blocking) = 0;
    virtual int fileDescriptor() const = 0;
    virtual bool isOpen() const = 0;
    /// May be called from another thread to end a session: it wakes a reader blocked on the
    /// transport, which then fails.
    virtual void close() = 0;
    virtual qint64 readData(quint32 count, char* toArray) = 0;
    virtual qint64 sendRawData(const void* bytes, int length, bool waitForAll) = 0;
    /// Positive when readable (or closed), 0 when the wait ran out, negative on error; a timeout
    /// of 0 or less waits without limit.
    virtual int socketReadSelectWithTimeout(int seconds) = 0;
    virtual int socketWriteSelectWithTimeout(int seconds) = 0;
    virtual qint64 rawReadToData(void* data, quint64 length) = 0;
    virtual qint64 rawWriteData(const void* data, quint64 length) = 0;
};

/// The read and write surface HTTP code uses, over TCP or TLS alike. Timeouts in whole seconds.
class QFHTTPSocketClientProtocol {
public:
    virtual ~QFHTTPSocketClientProtocol() = default;
    /// The text through the terminator, terminator included; null on failure.
    virtual QString readStringTerminatedBy(const QString& terminator, int timeout) = 0;
    /// True when every byte of the text's UTF-8 form was written.
    virtual bool sendString(const QString& text, int timeout) = 0;
    /// What arrived until the peer closed, the limit was reached or time ran out; null when
    /// nothing arrived.
    virtual std::unique_ptr<QFBuffer> readDataUntilCloseWithTimeout(int timeout,
                                                                    qint64 maxLength) = 0;
    virtual void close() = 0;
};
