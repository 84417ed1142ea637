/*
 * Wraps an X.509 certificate, alone or as the head of a linked chain, and turns it into and out of
 * DER, PEM and Base64. The readers end in one DER parse, and several PEM blocks become a chain in
 * the order of the text. The exports, the comparison and the trust checks walk the links from this
 * certificate onwards, each link being read and replaced under its owner's lock. Trust is decided
 * by OpenSSL against a store built for the one call, while the search for weak keys and signatures
 * completes the chain from a root store shared by the process. Failed reads give null results
 * instead of exceptions.
 */
#include "framework/net/QFCertificate.h"

#include "framework/core/QFLog.h"
#include "framework/net/QFKey.h"
#include "framework/net/QFKeyRegistry.h"
#include "framework/net/QFPEMBlock.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <functional>

namespace {

const QString kSubsystem = QStringLiteral("certificates");

/// The system's roots, gathered once for the whole process: from its hashed folder, one issuer
/// at a time as a chain asks for it, and from the bundle SSL_CERT_FILE names, if any, parsed
/// once (some 25 ms) rather than at every handshake. Null when no store can be had. The store
/// locks itself, so chains may be built against it from any thread.
X509_STORE* systemRoots() {
    // The initialiser runs once, even when several threads arrive together, and its outcome stays:
    // a null result is kept for the life of the process.
    static const QFX509StorePtr roots = [] {
        QFX509StorePtr store(X509_STORE_new());
        X509_LOOKUP* folder =
            store ? X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir()) : nullptr;
        // With X509_FILETYPE_DEFAULT the path argument is ignored and OpenSSL takes its default
        // folder, or the one its environment variable names. Nothing is read yet; files are opened
        // when an issuer is looked up.
        if (folder == nullptr || X509_LOOKUP_add_dir(folder, nullptr, X509_FILETYPE_DEFAULT) != 1) {
            ERR_clear_error();
            return QFX509StorePtr();
        }
        // A bundle that cannot be loaded does not spoil the store, since the folder added above
        // still answers lookups.
        if (qEnvironmentVariableIsSet(X509_get_default_cert_file_env())) {
            X509_LOOKUP* bundle = X509_STORE_add_lookup(store.get(), X509_LOOKUP_file());
            if (bundle == nullptr ||
                X509_LOOKUP_load_file(bundle, nullptr, X509_FILETYPE_DEFAULT) != 1) {
                ERR_clear_error();
            }
        }
        return store;
    }();
    return roots.get();
}

// Takes the first entry of the kind `nid`, or the last one when `last` is set: for a name with
// CN=a and then CN=b that is "a" or "b". A missing entry gives a null string, which the callers
// test with isNull to choose a fallback.
QString nameEntry(const X509_NAME* name, int nid, bool last) {
    if (name == nullptr) {
        return {};
    }
    int index = -1;
    int found = -1;
    // The search resumes after the index passed in, so -1 starts at the first entry and each hit
    // becomes the next starting point. A negative result ends it.
    while ((index = X509_NAME_get_index_by_NID(name, nid, index)) >= 0) {
        found = index;
        if (!last) {
            break;
        }
    }
    if (found < 0) {
        return {};
    }
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, found));
    unsigned char* utf8 = nullptr;
    // OpenSSL allocates the converted text whatever the entry's own string type is, so it must be
    // released with OPENSSL_free once the QString holds its copy.
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0) {
        return {};
    }
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(utf8), length);
    OPENSSL_free(utf8);
    return text;
}

// The whole name on one line in RFC 2253 form, last entry first. Clearing the MSB flag leaves
// letters beyond ASCII as UTF-8 instead of backslash escapes, which is why the result is read with
// fromUtf8; control characters remain escaped.
QString nameLine(const X509_NAME* name) {
    QFBIOPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || name == nullptr ||
        X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
        return {};
    }
    char* data = nullptr;
    // `data` points into memory the BIO owns, so the text has to be copied before `bio` goes out
    // of scope.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QString::fromUtf8(data, static_cast<qsizetype>(size));
}

// 64-bit seconds: a notAfter of 9999-12-31 must not wrap into the past.
QDateTime fromASN1Time(const ASN1_TIME* time) {
    struct tm parts = {};
    // The null test must come first: ASN1_TIME_to_tm takes a null time to mean the current moment,
    // which would turn a missing date into today.
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) {
        return {};
    }
    // timegm reads the parts as UTC; mktime would shift them by the local time zone.
    const qint64 seconds = static_cast<qint64>(timegm(&parts));
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
}

/// The certificate in `der`; null when the bytes are not one.
QFSharedX509 certificateFromDER(const QByteArray& der) {
    if (der.isEmpty()) {
        return nullptr;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(der.constData());
    QFSharedX509 certificate =
        QFOpenSSL::shareX509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!certificate) {
        // OpenSSL's error queue belongs to the thread and outlives this call. An entry left here
        // could be reported later as the cause of an unrelated failure.
        ERR_clear_error();
    }
    return certificate;
}

/// The host name with control characters shown as escapes, for a log line.
QString printableHostName(const QString& hostName) {
    QString shown;
    for (const QChar c : hostName) {
        // A line feed, for instance, becomes the four characters \x0a, so a host name cannot break
        // a log entry into two lines.
        shown += c.unicode() < 0x20
                     ? QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'))
                     : QString(c);
    }
    return shown;
}

/// Makes the verification check `hostName`: a literal address against the certificate's IP
/// entries, a name against its DNS names. False, logged, when the name cannot be checked.
bool expectHostName(X509_VERIFY_PARAM* parameters, const QString& hostName) {
    const QString shown = printableHostName(hostName);
    if (hostName.isEmpty()) {
        // Without a name any certificate of a trusted issuer would pass for any server.
        QFLog::notice(kSubsystem, QStringLiteral("server trust: no host name to check the "
                                                 "certificate against; not trusted"));
        return false;
    }
    const QByteArray host = hostName.toUtf8();
    // OpenSSL reads a name up to a NUL and may drop one at its end: "server.test\0.evil" would be
    // checked as "server.test" and a certificate for that one would pass for the whole.
    if (host.contains('\0')) {
        QFLog::notice(kSubsystem, QStringLiteral("server trust for \"%1\": the host name holds a "
                                                 "NUL character; not trusted")
                                      .arg(shown));
        return false;
    }
    // The address form is tried first because it fails for anything but an IPv4 or IPv6 literal.
    // "server.test" therefore falls through to the DNS check, and the error of this expected
    // failure is cleared.
    if (X509_VERIFY_PARAM_set1_ip_asc(parameters, host.constData()) == 1) {
        return true;
    }
    ERR_clear_error();
    if (X509_VERIFY_PARAM_set1_host(parameters, host.constData(),
                                    static_cast<size_t>(host.size())) != 1) {
        QFLog::notice(kSubsystem, QStringLiteral("server trust for \"%1\": the host name cannot "
                                                 "be checked (%2); not trusted")
                                      .arg(shown, QFOpenSSL::errorText()));
        return false;
    }
    return true;
}

} // namespace

// Takes the chain apart in a loop. Left to the members' own destructors, each would destroy the
// next from within itself, and a very long chain could exhaust the stack.
QFCertificate::~QFCertificate() {
    std::shared_ptr<QFCertificate> next = std::move(m_chainedCertificate);
    // A count of 1 means that this loop is the only owner. At a member someone else still holds
    // the loop stops, and that member keeps the rest of its chain.
    while (next && next.use_count() == 1) {
        // Declared outside the inner block so that the lock is released before `next` is
        // reassigned below; that assignment destroys the member together with its mutex.
        std::shared_ptr<QFCertificate> after;
        {
            std::scoped_lock lock(next->m_chainLock);
            after = std::move(next->m_chainedCertificate);
        }
        // The old member dies here with its link already emptied, so its own destructor finds
        // nothing to walk.
        next = std::move(after);
    }
}

std::shared_ptr<QFCertificate>
QFCertificate::certificateWithSecCertificateRef(QFSharedX509 certificate) {
    if (!certificate) {
        return nullptr;
    }
    return std::make_shared<QFCertificate>(std::move(certificate));
}

std::shared_ptr<QFCertificate>
QFCertificate::certificateWithCopiedSecCertificateRef(X509* certificate) {
    // Going through the encoding gives the new object a handle parsed for itself, so it does not
    // hold on to the caller's pointer.
    return certificateWithDERData(QFOpenSSL::x509ToDER(certificate));
}

std::shared_ptr<QFCertificate> QFCertificate::certificateWithDERData(const QByteArray& der) {
    return certificateWithSecCertificateRef(certificateFromDER(der));
}

std::shared_ptr<QFCertificate> QFCertificate::certificateWithPEMData(const QByteArray& data) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(data);
    return decoder.hasError() ? nullptr : certificateWithPEMString(text);
}

std::shared_ptr<QFCertificate> QFCertificate::certificateWithPEMString(const QString& text) {
    if (text.isNull()) {
        return nullptr;
    }
    // The lazy group ends at the nearest END marker; a greedy one would swallow two blocks as one.
    // The dot has to match line breaks because the body spans lines. Text outside the markers is
    // ignored.
    static const QRegularExpression pattern(
        QStringLiteral("-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----"),
        QRegularExpression::DotMatchesEverythingOption);
    QList<QFSharedX509> handles;
    QRegularExpressionMatchIterator matches = pattern.globalMatch(text);
    while (matches.hasNext()) {
        QFSharedX509 certificate =
            certificateFromDER(QFPEMBlock::decodeSkippingForeign(matches.next().captured(1)));
        if (!certificate) {
            return nullptr; // one bad block spoils the whole text
        }
        handles.append(std::move(certificate));
    }
    // A text without a block arrives here with an empty list and so gives null.
    return chainWithSecCertificateRefs(handles);
}

// Links the handles in list order and returns the head, which owns the rest: A, B, C become A -> B
// -> C and A is returned. A null handle gives null for the whole list, and the members linked so
// far are released.
std::shared_ptr<QFCertificate>
QFCertificate::chainWithSecCertificateRefs(const QList<QFSharedX509>& handles) {
    std::shared_ptr<QFCertificate> first;
    std::shared_ptr<QFCertificate> last;
    for (const QFSharedX509& handle : handles) {
        std::shared_ptr<QFCertificate> member = certificateWithSecCertificateRef(handle);
        if (!member) {
            return nullptr;
        }
        if (last) {
            last->setChainedCertificate(member);
        } else {
            first = member;
        }
        last = member;
    }
    return first;
}

std::shared_ptr<QFCertificate>
QFCertificate::certificateWithBase64EncodedData(const QString& text) {
    const QByteArray der = QFPEMBlock::decodeBody(text);
    return der.isEmpty() ? nullptr : certificateWithDERData(der);
}

std::shared_ptr<QFCertificate> QFCertificate::certificateWithData(const QByteArray& data) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    // Converting to QString is what runs the decoder, so hasError below is meaningful only after
    // this line. The trimmed text serves the PEM case alone; the DER case gets the bytes
    // untouched, since trimming could damage them.
    const QString text = QString(decoder.decode(data)).trimmed();
    if (!decoder.hasError() && text.startsWith(QStringLiteral("-----BEGIN CERTIFICATE-----"))) {
        return certificateWithPEMString(text);
    }
    return certificateWithDERData(data);
}

std::shared_ptr<QFCertificate> QFCertificate::certificateWithCertificateFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return nullptr;
    }
    return certificateWithData(file.readAll());
}

QByteArray QFCertificate::certificateAsDER() const {
    if (!m_secCertificateRef) {
        return {};
    }
    return QFOpenSSL::x509ToDER(m_secCertificateRef.get());
}

QString QFCertificate::certificateAsBase64() const {
    const QByteArray der = certificateAsDER();
    return der.isEmpty() ? QString() : QFPEMBlock::base64Line(der);
}

QString QFCertificate::certificateAsPEM() const {
    const QByteArray der = certificateAsDER();
    return der.isEmpty() ? QString() : QFPEMBlock::encode(QStringLiteral("CERTIFICATE"), der);
}

// This certificate comes first, then the linked ones in order. The loop holds a shared pointer to
// the member it stands on, so a link replaced by another thread meanwhile cannot free it.
QList<QFSharedX509> QFCertificate::certificatesAsSecCertificateRef() const {
    if (!m_secCertificateRef) {
        return {};
    }
    QList<QFSharedX509> list{m_secCertificateRef};
    for (auto next = chainedCertificate(); next; next = next->chainedCertificate()) {
        list.append(next->m_secCertificateRef);
    }
    return list;
}

QList<QByteArray> QFCertificate::certificatesAsDER() const {
    QList<QByteArray> list;
    for (const QFSharedX509& certificate : certificatesAsSecCertificateRef()) {
        list.append(QFOpenSSL::x509ToDER(certificate.get()));
    }
    return list;
}

QStringList QFCertificate::certificatesAsBase64() const {
    QStringList list;
    for (const QByteArray& der : certificatesAsDER()) {
        list.append(QFPEMBlock::base64Line(der));
    }
    return list;
}

QString QFCertificate::certificatesAsPEM() const {
    if (!m_secCertificateRef) {
        return {};
    }
    QStringList blocks;
    for (const QByteArray& der : certificatesAsDER()) {
        blocks.append(QFPEMBlock::encode(QStringLiteral("CERTIFICATE"), der));
    }
    return blocks.join(QLatin1Char('\n'));
}

QString QFCertificate::subjectField(int nid) const {
    if (!m_secCertificateRef) {
        return {};
    }
    return nameEntry(X509_get_subject_name(m_secCertificateRef.get()), nid, false);
}

QString QFCertificate::commonName() const {
    return subjectField(NID_commonName);
}

QString QFCertificate::emailAddress() const {
    if (!m_secCertificateRef) {
        return {};
    }
    // The list holds addresses from the subject first and then from the alternative names. It
    // belongs to the caller, so the first one is copied before the list is freed.
    STACK_OF(OPENSSL_STRING)* emails = X509_get1_email(m_secCertificateRef.get());
    QString first;
    if (emails != nullptr && sk_OPENSSL_STRING_num(emails) > 0) {
        first = QString::fromUtf8(sk_OPENSSL_STRING_value(emails, 0));
    }
    X509_email_free(emails);
    return first;
}

// Missing attributes get no key at all. Where an attribute is repeated the last entry counts,
// whereas subjectField takes the first.
QVariantMap QFCertificate::issuer() const {
    if (!m_secCertificateRef) {
        return {};
    }
    const X509_NAME* name = X509_get_issuer_name(m_secCertificateRef.get());
    if (name == nullptr || X509_NAME_entry_count(name) == 0) {
        return {};
    }
    static const QList<std::pair<QString, int>> fields = {
        {QStringLiteral("CountryName"), NID_countryName},
        {QStringLiteral("StateProvinceName"), NID_stateOrProvinceName},
        {QStringLiteral("LocalityName"), NID_localityName},
        {QStringLiteral("OrganizationName"), NID_organizationName},
        {QStringLiteral("EmailAddress"), NID_pkcs9_emailAddress},
        {QStringLiteral("CommonName"), NID_commonName},
    };
    QVariantMap result;
    for (const auto& [key, nid] : fields) {
        const QString value = nameEntry(name, nid, true);
        if (!value.isNull()) {
            result.insert(key, value);
        }
    }
    return result;
}

QString QFCertificate::shortDescription() const {
    const QString name = commonName();
    return name.isNull() ? summary() : name;
}

QString QFCertificate::longDescription() const {
    if (!m_secCertificateRef) {
        return {};
    }
    // Both names go in through a single arg call, so a "%2" inside the subject is left alone
    // instead of being replaced by the issuer.
    return QStringLiteral("subject: %1; issuer: %2")
        .arg(nameLine(X509_get_subject_name(m_secCertificateRef.get())),
             nameLine(X509_get_issuer_name(m_secCertificateRef.get())));
}

QString QFCertificate::summary() const {
    if (!m_secCertificateRef) {
        return {};
    }
    const QString name = commonName();
    return name.isNull() ? nameLine(X509_get_subject_name(m_secCertificateRef.get())) : name;
}

QByteArray QFCertificate::serialNumber() const {
    return QFKeyRegistry::serialNumber(m_secCertificateRef.get());
}

QDateTime QFCertificate::notValidBefore() const {
    return m_secCertificateRef ? fromASN1Time(X509_get0_notBefore(m_secCertificateRef.get()))
                               : QDateTime();
}

QDateTime QFCertificate::notValidAfter() const {
    return m_secCertificateRef ? fromASN1Time(X509_get0_notAfter(m_secCertificateRef.get()))
                               : QDateTime();
}

bool QFCertificate::expired() const {
    // A missing or unreadable end date gives an invalid QDateTime, and the answer is then false.
    const QDateTime end = notValidAfter();
    return end.isValid() && end < QDateTime::currentDateTimeUtc();
}

std::shared_ptr<QFKey> QFCertificate::publicKey() const {
    if (!m_secCertificateRef) {
        return nullptr;
    }
    // X509_get_pubkey hands out a reference of its own, so the key can outlive this certificate.
    return QFKey::keyWithSecKeyRef(
        QFOpenSSL::sharePKey(X509_get_pubkey(m_secCertificateRef.get())));
}

// An empty hash is turned into a null array, so callers may test with isNull as well as isEmpty.
QByteArray QFCertificate::publicKeyHash() const {
    const QByteArray hash = QFKeyRegistry::publicKeyHash(m_secCertificateRef.get());
    return hash.isEmpty() ? QByteArray() : hash;
}

// Uses the default roots with no extra anchors. The result is that of evaluateTrust: 0 trusted, 1
// fatal failure, 2 recoverable failure.
int QFCertificate::isTrustedBySystemForHostName(const QString& hostName) const {
    return evaluateTrust(hostName, {}, false);
}

// Returns 0 when the chain verifies, 1 when it is bad in itself and 2 for other failures,
// including a setup that did not succeed. Without a `hostName` neither the name nor the server
// purpose is checked; an empty one is different and fails. With `anchorsOnly` the default roots
// stay out, so only `anchors` can end the chain.
int QFCertificate::evaluateTrust(const std::optional<QString>& hostName,
                                 const QList<QFSharedX509>& anchors, bool anchorsOnly) const {
    const QList<QFSharedX509> chain = certificatesAsSecCertificateRef();
    if (chain.isEmpty()) {
        return 2;
    }
    // The store belongs to this call, so given anchors never reach another check. The context
    // borrows the store and the stack and is declared last in order to be destroyed first.
    QFX509StorePtr store(X509_STORE_new());
    QFX509StackPtr untrusted(sk_X509_new_null());
    QFX509StoreCtxPtr context(X509_STORE_CTX_new());
    if (!store || !untrusted || !context ||
        (!anchorsOnly && X509_STORE_set_default_paths(store.get()) != 1)) {
        ERR_clear_error();
        return 2;
    }
    for (const QFSharedX509& anchor : anchors) {
        // The same certificate twice (system store and given anchor) is no failure.
        if (X509_STORE_add_cert(store.get(), anchor.get()) != 1) {
            ERR_clear_error();
        }
    }
    // Member 0 is the certificate under test and is passed separately. The others only help to
    // find a path and gain no trust by being here. The stack needs a reference of its own to each,
    // as `chain` keeps its own.
    for (qsizetype i = 1; i < chain.size(); ++i) {
        X509_up_ref(chain.at(i).get());
        sk_X509_push(untrusted.get(), chain.at(i).get());
    }
    if (X509_STORE_CTX_init(context.get(), store.get(), chain.first().get(), untrusted.get()) !=
        1) {
        ERR_clear_error();
        return 2;
    }
    X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context.get());
    if (!anchors.isEmpty()) {
        // A given anchor is trusted as it is, also when it is an intermediate.
        X509_VERIFY_PARAM_set_flags(parameters, X509_V_FLAG_PARTIAL_CHAIN);
    }
    // The level every TLS session runs at: a chain whose keys or signatures the session would
    // call weak is no trusted chain either.
    X509_VERIFY_PARAM_set_auth_level(parameters, QFOpenSSL::kSecurityLevel);
    if (hostName) {
        // On the context, not its parameters: only this sets the trust that goes with the
        // purpose, so a root the trust store rejects for servers is rejected here.
        if (X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER) != 1 ||
            !expectHostName(parameters, *hostName)) {
            ERR_clear_error();
            return 2;
        }
    }
    const int verified = X509_verify_cert(context.get());
    const int error = X509_STORE_CTX_get_error(context.get());
    ERR_clear_error();
    if (verified == 1 && error == X509_V_OK) {
        return 0;
    }
    // Borrowed from the context and possibly null. The depth logged with it counts from 0, this
    // certificate, to 1, its issuer, and so on.
    const X509* failing = X509_STORE_CTX_get_current_cert(context.get());
    QFLog::notice(
        kSubsystem,
        QStringLiteral("server trust for \"%1\": %2 (certificate %3 of the chain: %4)")
            .arg(printableHostName(hostName.value_or(QString())),
                 QString::fromLatin1(X509_verify_cert_error_string(error)),
                 QString::number(X509_STORE_CTX_get_error_depth(context.get())),
                 failing != nullptr ? nameLine(X509_get_subject_name(failing)) : QString()));
    switch (error) {
    case X509_V_ERR_CERT_REVOKED:
    case X509_V_ERR_CERT_REJECTED:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
        return 1; // the chain is bad in itself: a fatal failure
    default:
        return 2; // recoverable: unknown root, expiry, wrong host name, weak crypto
    }
}

// Null means that nothing weak was found. The chain as sent is measured first, because the path
// OpenSSL builds may leave out a sent member; the second pass covers issuers that only the system
// store supplies, such as the root.
QString QFCertificate::weakness() const {
    const QList<QFSharedX509> sent = certificatesAsSecCertificateRef();
    const QString weak = weaknessOf(sent);
    return weak.isNull() ? weaknessOf(completedBySystem(sent)) : weak;
}

// Lets OpenSSL build the path from the first member to a system root and returns its members,
// without judging trust. The shared store is only searched; the chain's own issuers go in as
// untrusted helpers. The list is empty when the path cannot be started.
QList<QFSharedX509> QFCertificate::completedBySystem(const QList<QFSharedX509>& chain) {
    X509_STORE* const store = systemRoots();
    QFX509StackPtr untrusted(sk_X509_new_null());
    QFX509StoreCtxPtr context(X509_STORE_CTX_new());
    if (chain.isEmpty() || store == nullptr || !untrusted || !context) {
        return {};
    }
    for (qsizetype i = 1; i < chain.size(); ++i) {
        X509_up_ref(chain.at(i).get());
        sk_X509_push(untrusted.get(), chain.at(i).get());
    }
    if (X509_STORE_CTX_init(context.get(), store, chain.first().get(), untrusted.get()) != 1) {
        ERR_clear_error();
        return {};
    }
    // Only the members are wanted: an unknown root or a name not checked must not end the
    // building before the store's issuers are in.
    X509_STORE_CTX_set_verify_cb(context.get(), [](int, X509_STORE_CTX*) { return 1; });
    (void)X509_verify_cert(context.get());
    ERR_clear_error();
    QList<QFSharedX509> completed;
    // The built chain belongs to the context, so each member gets an extra reference to outlive
    // it.
    if (STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(context.get())) {
        for (int i = 0; i < sk_X509_num(built); ++i) {
            X509* member = sk_X509_value(built, i);
            X509_up_ref(member);
            completed.append(QFOpenSSL::shareX509(member));
        }
    }
    return completed;
}

// Describes the first member whose key or signature falls below the strength of the session's
// security level; null when there is none, also for an empty chain.
QString QFCertificate::weaknessOf(const QList<QFSharedX509>& chain) {
    // Bits of strength OpenSSL asks for at security levels 1 to 5.
    constexpr int kMinimumBits[] = {80, 112, 128, 192, 256};
    // Levels count from 1 and the table from 0, so kSecurityLevel must lie between 1 and 5. Level
    // 2 reads entry 1, 112 bits: a 2048-bit RSA key, rated 112, passes, while a 1024-bit one,
    // rated 80, is reported.
    const int needed = kMinimumBits[QFOpenSSL::kSecurityLevel - 1];
    for (qsizetype i = 0; i < chain.size(); ++i) {
        X509* certificate = chain.at(i).get();
        const QString subject = nameLine(X509_get_subject_name(certificate));
        const EVP_PKEY* key = X509_get0_pubkey(certificate);
        // A key that cannot be read counts as 0 bits and is therefore reported as weak.
        const int keyBits = key != nullptr ? EVP_PKEY_get_security_bits(key) : 0;
        // Stands ahead of the anchor exception below, so a root's key is measured even though its
        // signature is not.
        if (keyBits < needed) {
            ERR_clear_error();
            return QStringLiteral("the key of \"%1\" has %2 bits of strength, below %3")
                .arg(subject, QString::number(keyBits), QString::number(needed));
        }
        // A self-signed last member is an anchor: its own signature vouches for nothing.
        if (i == chain.size() - 1 && X509_self_signed(certificate, 0) == 1) {
            continue;
        }
        // Stays at -1 if OpenSSL cannot rate the signature; the message then shows 0. A SHA-256
        // signature with RSA is rated at 128 bits.
        int signatureBits = -1;
        if (X509_get_signature_info(certificate, nullptr, nullptr, &signatureBits, nullptr) != 1 ||
            signatureBits < needed) {
            ERR_clear_error();
            return QStringLiteral("the signature on \"%1\" has %2 bits of strength, below %3")
                .arg(subject, QString::number(std::max(signatureBits, 0)), QString::number(needed));
        }
    }
    return {};
}

// Copies this certificate alone, with a freshly parsed handle; the chained ones are not carried
// over.
std::shared_ptr<QFCertificate> QFCertificate::copy() const {
    return certificateWithDERData(certificateAsDER());
}

// Compares the encodings of both whole chains in order, so the same certificate followed by
// different issuers is not equal.
bool QFCertificate::isEqualToCertificate(const QFCertificate* other) const {
    return other != nullptr && certificatesAsDER() == other->certificatesAsDER();
}

// Covers only this certificate's own encoding. Equal chains begin with equal certificates and so
// get equal hashes, as a hash table needs; chains that differ further on share a value and are
// told apart by isEqualToCertificate.
size_t QFCertificate::hash() const {
    return std::hash<std::string>()(certificateAsDER().toStdString());
}

// The pointer is copied under the lock, so the caller's member stays alive even if the link is
// replaced right afterwards.
std::shared_ptr<QFCertificate> QFCertificate::chainedCertificate() const {
    std::scoped_lock lock(m_chainLock);
    return m_chainedCertificate;
}

// `next` must not lead back to this certificate: the walks over the chain end only at a null link,
// and a ring of shared pointers would never be freed.
void QFCertificate::setChainedCertificate(const std::shared_ptr<QFCertificate>& next) {
    std::scoped_lock lock(m_chainLock);
    m_chainedCertificate = next;
}
