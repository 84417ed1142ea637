#include "app/core/import/ConnectionProfileText.h"

#include "framework/config/QFVPNConfiguration.h"

#include <QRegularExpression>

namespace {

const QString kOpenVPN = QStringLiteral("openvpn");

} // namespace

const QStringList& ConnectionProfileText::typeWords() {
    static const QStringList words{kOpenVPN, QStringLiteral("pptp"), QStringLiteral("l2tp"),
                                   QStringLiteral("sstp"), QStringLiteral("ostrellessl")};
    return words;
}

QString ConnectionProfileText::folderForType(const QString& type) {
    static const QStringList folders{QStringLiteral("OpenVPN"), QStringLiteral("PPTP"),
                                     QStringLiteral("L2TP"), QStringLiteral("SSTP"),
                                     QStringLiteral("OstrelleSSL")};
    const qsizetype index = typeWords().indexOf(type);
    return index < 0 ? QString() : folders.at(index);
}

QString ConnectionProfileText::kindNameForType(const QString& type) {
    static const QStringList kinds{QStringLiteral("OpenVPN"), QStringLiteral("PPTP"),
                                   QStringLiteral("L2TP"), QStringLiteral("SSTP"),
                                   QStringLiteral("Ostrelle SSL")};
    const qsizetype index = typeWords().indexOf(type);
    return index < 0 ? QString() : kinds.at(index);
}

QString ConnectionProfileText::profileType(const QString& text) {
    const auto configuration = QFVPNConfiguration::configurationWithData(text);
    const QString word =
        configuration->getFirstParameterForMetaCommand(QStringLiteral("protocol")).toLower();
    return typeWords().contains(word) ? word : kOpenVPN;
}

ConnectionProfileText::Blocks ConnectionProfileText::connectionBlocks(const QString& text) {
    static const QRegularExpression block(QStringLiteral("<connection>(.*?)</connection>"),
                                          QRegularExpression::DotMatchesEverythingOption);
    Blocks result;
    qsizetype copied = 0;
    QRegularExpressionMatchIterator matches = block.globalMatch(text);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        result.blocks.append(match.captured(1));
        result.common += QStringView(text).mid(copied, match.capturedStart() - copied);
        copied = match.capturedEnd();
    }
    result.common += QStringView(text).mid(copied);
    return result;
}

QString ConnectionProfileText::accessServerProfileName(const QString& text) {
    static const QRegularExpression line(QStringLiteral("^# OVPN_ACCESS_SERVER_PROFILE=(.+?)$"),
                                         QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = line.match(text);
    return match.hasMatch() ? match.captured(1).trimmed() : QString();
}
