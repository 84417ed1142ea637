/*
 * Supplies the name tables of the "ostrellessl" dialect and turns its stored string parameters
 * into typed settings. The constructor fills the tables and protocol word that the base class
 * works with. The getters cache nothing: each looks its command up in the base class when called,
 * so an edit shows at the next call. Where a value has to be interpreted, unusable text gives a
 * default or an empty result, not an error.
 */
#include "framework/config/QFOstrelleConfiguration.h"

#include "framework/config/QFConfigurationText.h"

namespace {

// Case-sensitive, and true for empty text, so callers test for a missing value themselves.
bool onlyCharactersOf(const QString& text, QLatin1String allowed) {
    for (const QChar c : text) {
        if (!allowed.contains(c)) {
            return false;
        }
    }
    return true;
}

} // namespace

QFOstrelleConfiguration::QFOstrelleConfiguration() {
    m_knownCommands = {QStringLiteral("remote"),       QStringLiteral("port"),
                       QStringLiteral("webport"),      QStringLiteral("tls-cipher"),
                       QStringLiteral("tls-protocol"), QStringLiteral("http-proxy"),
                       QStringLiteral("tun-mtu")};
    m_knownMetaCommands = {QStringLiteral("name"), QStringLiteral("protocol")};
    m_protocol = QStringLiteral("ostrellessl");
}

QString QFOstrelleConfiguration::getName() const {
    return getFirstParameterForMetaCommand(QStringLiteral("name"));
}

QString QFOstrelleConfiguration::getRemoteAddress() const {
    return getFirstParameterForCommand(QStringLiteral("remote"));
}

int QFOstrelleConfiguration::getPort() const {
    return QFConfigurationText::portOrDefault(getFirstParameterForCommand(QStringLiteral("port")),
                                              kDefaultPort);
}

int QFOstrelleConfiguration::getWebPort() const {
    return QFConfigurationText::portOrDefault(
        getFirstParameterForCommand(QStringLiteral("webport")), kDefaultWebPort);
}

QString QFOstrelleConfiguration::getTlsCipher() const {
    const QString cipher = getFirstParameterForCommand(QStringLiteral("tls-cipher"));
    // One character outside the set discards the whole list, not just its part: "AES128:!MD5" is
    // returned as written, while "HIGH:@STRENGTH" gives "DEFAULT" because of the "@".
    if (cipher.isNull() ||
        !onlyCharactersOf(cipher, QLatin1String("abcdefghijklmnopqrstuvwxyz"
                                                "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890:_!-+"))) {
        return QStringLiteral("DEFAULT");
    }
    return cipher;
}

QStringList QFOstrelleConfiguration::getSocketFlags() const {
    const QString value = getFirstParameterForCommand(QStringLiteral("socket-flags")).toUpper();
    if (value.isNull() ||
        !onlyCharactersOf(value, QLatin1String("ABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890:_"))) {
        return {};
    }
    QStringList flags;
    // Unrecognised parts are skipped without affecting the others: "tcp_nodelay:foo:so_keepalive",
    // upper-cased above, gives TCP_NODELAY and SO_KEEPALIVE.
    for (const QString& part : value.split(QLatin1Char(':'))) {
        if (part == QStringLiteral("TCP_NODELAY") || part == QStringLiteral("SO_KEEPALIVE")) {
            flags.append(part);
        }
    }
    return flags;
}

QVariantList QFOstrelleConfiguration::getHttpProxy() const {
    const std::optional<QStringList> parameters = getCommand(QStringLiteral("http-proxy"));
    if (!parameters || parameters->size() < 2) {
        return {};
    }
    // 0 is not a valid port, so as the default it marks a bad one: "8080" passes, "70000" gives an
    // empty list.
    const int port = QFConfigurationText::portOrDefault(parameters->at(1), 0);
    if (port == 0) {
        return {};
    }
    // An unknown third parameter does not reject the proxy; the word just stays "auto".
    QString word = QStringLiteral("auto");
    if (parameters->size() > 2 && (parameters->at(2) == QStringLiteral("auto") ||
                                   parameters->at(2) == QStringLiteral("auto-nct"))) {
        word = parameters->at(2);
    }
    return {parameters->at(0), port, word};
}
