/*
 * Builds, reads and compares the 32-byte form that names a process. madeByThisProcess collects the
 * caller's credentials and hands them to madeBy, which adds the nonce; fromAuthorizationString
 * checks the text and hands the decoded bytes to fromBytes. The writer bytes() and the reader
 * fromBytes share fixed offsets, so a change to one must be matched in the other. Parsing checks
 * shape alone: what a parsed form says about its maker is only a claim until names() compares it
 * with a process's credentials.
 */
#include "framework/ipc/admission/QFAuthorizationExternalForm.h"

#include "framework/core/QFRandom.h"
#include "framework/platform/process/QFProcfsText.h"

#include <QFile>

#include <QtEndian>

#include <unistd.h>

#include <cerrno>

QFResult<QFAuthorizationExternalForm>
QFAuthorizationExternalForm::madeBy(const QFPeerCredentials& maker) {
    QFAuthorizationExternalForm form;
    form.pid = static_cast<quint32>(maker.pid);
    form.startTime = maker.startTime;
    form.uid = static_cast<quint32>(maker.uid);
    try {
        form.nonce = QFRandom::secureRandomBytes(kNonceSize);
    } catch (const QFSecureRandomError& error) {
        return QFError{QStringLiteral("posix"), EIO,
                       QStringLiteral("make authorization nonce: ") +
                           QString::fromUtf8(error.what())};
    }
    return form;
}

QFResult<QFAuthorizationExternalForm> QFAuthorizationExternalForm::madeByThisProcess() {
    QFile stat(QStringLiteral("/proc/self/stat"));
    if (!stat.open(QIODevice::ReadOnly)) {
        return QFError{QStringLiteral("posix"), ENOENT,
                       QStringLiteral("read /proc/self/stat: ") + stat.errorString()};
    }
    const QFResult<quint64> startTime = QFProcfsText::startTimeOfStat(stat.readAll());
    if (!startTime) {
        return startTime.error();
    }
    return madeBy(QFPeerCredentials{::getpid(), ::geteuid(), ::getegid(), startTime.value()});
}

std::optional<QFAuthorizationExternalForm>
QFAuthorizationExternalForm::fromBytes(const QByteArray& bytes) {
    if (bytes.size() != kSize) {
        return std::nullopt;
    }
    const auto* data = reinterpret_cast<const uchar*>(bytes.constData());
    QFAuthorizationExternalForm form;
    form.pid = qFromBigEndian<quint32>(data);
    // The eight bytes at offsets 4 to 11, which are not aligned for a quint64; qFromBigEndian
    // reads from any address, where a plain cast would not do.
    form.startTime = qFromBigEndian<quint64>(data + 4);
    form.uid = qFromBigEndian<quint32>(data + 12);
    form.nonce = bytes.mid(16, kNonceSize);
    return form;
}

std::optional<QFAuthorizationExternalForm>
QFAuthorizationExternalForm::fromAuthorizationString(const QString& text) {
    // Only the one text the client half writes is taken: a decoder that skips what it does not
    // know would let any amount of junk around 32 bytes pass as a form.
    const QByteArray ascii = text.toLatin1();
    const QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
        ascii, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    // Encoding the bytes again and comparing catches spellings that decode to the same 32 bytes,
    // such as a last character whose two spare bits are not zero.
    if (!decoded || decoded.decoded.size() != kSize ||
        QString::fromLatin1(decoded.decoded.toBase64()) != text) {
        return std::nullopt;
    }
    return fromBytes(decoded.decoded);
}

QByteArray QFAuthorizationExternalForm::bytes() const {
    QByteArray bytes(kSize, '\0');
    auto* data = reinterpret_cast<uchar*>(bytes.data());
    qToBigEndian<quint32>(pid, data);
    qToBigEndian<quint64>(startTime, data + 4);
    qToBigEndian<quint32>(uid, data + 12);
    // Padding or cutting keeps the result at 32 bytes: a 10-byte nonce gains six zeros, a 20-byte
    // one loses its last four.
    bytes.replace(16, kNonceSize, nonce.leftJustified(kNonceSize, '\0', true));
    return bytes;
}

bool QFAuthorizationExternalForm::names(const QFPeerCredentials& process) const {
    // The pid alone could pass to a later process, so the start time must match too. The nonce
    // plays no part.
    return pid == static_cast<quint32>(process.pid) && startTime == process.startTime &&
           uid == static_cast<quint32>(process.uid);
}
