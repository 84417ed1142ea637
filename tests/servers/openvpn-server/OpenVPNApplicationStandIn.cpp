/** @brief A client of the helper that drives an OpenVPN task the way an application would. */
#include "tests/servers/openvpn-server/OpenVPNApplicationStandIn.h"

#include "framework/ipc/QFTolvaneIPCConnection.h"

#include <QFile>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace {

// Plays the application's side of an OpenVPN task on the helper's channel. Relayed output enters
// at processCommand(), which records it and passes the lines marked "m:" to answer(); that picks a
// reply by the line's prefix, and sendManagementString() records the reply and sends it back. A
// signature request goes through sign() first, which uses the key file. One mutex guards both
// recorded lists, while atomic flags tell other threads how far the task has come.
struct BIOFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PKeyContextFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};

/// A management-protocol parameter in double quotes, with backslashes and quotes escaped.
QString quoted(QString text) {
    // Backslashes go first: the other way round, those added before the quotes would be doubled as
    // well. For example, a"b\c becomes a"b\\c and then a\"b\\c.
    text.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    text.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QLatin1Char('"') + text + QLatin1Char('"');
}

} // namespace

OpenVPNApplicationStandIn::OpenVPNApplicationStandIn(Answers answers)
    : m_answers(std::move(answers)) {}

bool OpenVPNApplicationStandIn::validateCommand(const QVariant&, const QVariant& content) {
    // The command name is not looked at: an unknown one passes here and falls through
    // processCommand() without effect.
    return content.typeId() == QMetaType::QVariantMap;
}

std::optional<QVariantMap>
OpenVPNApplicationStandIn::processCommand(const QString& command, const QVariantMap& content,
                                          const std::shared_ptr<QFTolvaneIPCConnection>&) {
    if (command == QStringLiteral("taskTerminated")) {
        if (onTaskTerminated) {
            onTaskTerminated(); // before the answer, for which the helper waits
        }
        // Set only after the hook has returned, so whoever sees taskTerminated() true can rely on
        // the hook's work being done.
        m_taskTerminated = true;
    } else if (command == QStringLiteral("taskOutput")) {
        const QString text = content.value(QStringLiteral("output")).toString();
        {
            // The lock must end with this block: answer() can reach sendManagementString(), which
            // takes the same non-recursive mutex and would deadlock.
            const std::scoped_lock lock(m_lock);
            m_output.append(text);
        }
        for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            if (line.startsWith(QStringLiteral("m:"))) {
                answer(line.mid(2));
            }
        }
    }
    return std::nullopt;
}

void OpenVPNApplicationStandIn::clientConnected(const std::shared_ptr<QFTolvaneIPCConnection>&) {}

void OpenVPNApplicationStandIn::clientDisconnected(const std::shared_ptr<QFTolvaneIPCConnection>&) {
    m_channelEnded = true;
}

QStringList OpenVPNApplicationStandIn::output() const {
    const std::scoped_lock lock(m_lock);
    return m_output;
}

QStringList OpenVPNApplicationStandIn::sent() const {
    const std::scoped_lock lock(m_lock);
    return m_sent;
}

void OpenVPNApplicationStandIn::sendManagementString(const QString& text) {
    {
        const std::scoped_lock lock(m_lock);
        // Recorded before it is sent, so sent() already holds the string when the program reacts
        // to it.
        m_sent.append(text);
    }
    channel->sendMessageAndDontWait(QStringLiteral("sendManagementStringToTask"),
                                    {{QStringLiteral("data"), text}});
}

void OpenVPNApplicationStandIn::answer(const QString& line) {
    if (line.startsWith(QStringLiteral(">HOLD:"))) {
        // State lines are switched on before the release lets the program go on, so the CONNECTED
        // line that sets m_connected is not missed.
        sendManagementString(QStringLiteral("version 3\nstate on\nhold release\n"));
    } else if (line.startsWith(QStringLiteral(">REMOTE:"))) {
        sendManagementString(QStringLiteral("remote ACCEPT\n"));
    } else if (line.startsWith(QStringLiteral(">PASSWORD:Need 'Auth' username/password"))) {
        // Passing both values to one arg() call fills the places in a single pass: a user name
        // containing %2 stays intact, where chained calls would put the password into it.
        sendManagementString(QStringLiteral("username \"Auth\" %1\npassword \"Auth\" %2\n")
                                 .arg(quoted(m_answers.user), quoted(m_answers.password)));
    } else if (line.startsWith(QStringLiteral(">NEED-CERTIFICATE:"))) {
        sendManagementString(
            QStringLiteral("certificate\n%1\nEND\n").arg(m_answers.certificatePEM.trimmed()));
    } else if (line.startsWith(QStringLiteral(">PK_SIGN:"))) {
        // The prefix is 9 characters long, and base64 has no comma, so the first field is the
        // whole digest: ">PK_SIGN:AbC=,X" gives "AbC=".
        const QString digest = line.mid(9).section(QLatin1Char(','), 0, 0);
        sendManagementString(QStringLiteral("pk-sig\n%1\nEND\n").arg(sign(digest)));
    } else if (line.startsWith(QStringLiteral(">STATE:")) &&
               line.contains(QStringLiteral(",CONNECTED,SUCCESS,"))) {
        // Never cleared again, so a later reconnect leaves connected() true.
        m_connected = true;
    }
}

QString OpenVPNApplicationStandIn::sign(const QString& base64Digest) const {
    QFile file(m_answers.keyFile);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray pem = file.readAll();
    // The BIO reads from pem's memory without copying it, so pem must outlive it; being declared
    // first, it is destroyed last.
    const std::unique_ptr<BIO, BIOFree> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    const std::unique_ptr<EVP_PKEY, PKeyFree> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // A key that could not be parsed gives a null context, so the one check below covers both
    // failures.
    const std::unique_ptr<EVP_PKEY_CTX, PKeyContextFree> context(
        key ? EVP_PKEY_CTX_new(key.get(), nullptr) : nullptr);
    // The program sends the digest itself: it is signed as it is, without hashing it again.
    const QByteArray digest = QByteArray::fromBase64(base64Digest.toLatin1());
    // The first signing call has no output buffer and only reports the largest possible size here;
    // the second takes it as the buffer's capacity and replaces it with the size written.
    size_t length = 0;
    if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
        EVP_PKEY_sign(context.get(), nullptr, &length,
                      reinterpret_cast<const unsigned char*>(digest.constData()),
                      size_t(digest.size())) != 1) {
        return {};
    }
    QByteArray signature(qsizetype(length), '\0');
    if (EVP_PKEY_sign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                      reinterpret_cast<const unsigned char*>(digest.constData()),
                      size_t(digest.size())) != 1) {
        return {};
    }
    // A DER-encoded ECDSA signature varies in length: for P-256 the buffer has 72 bytes and the
    // result may have 70, so the unused tail must go before encoding.
    signature.truncate(qsizetype(length));
    return QString::fromLatin1(signature.toBase64());
}
