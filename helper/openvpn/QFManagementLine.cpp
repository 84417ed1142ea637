/*
 * Turns the lines of the OpenVPN program into values the helper can act on. A raw line is decoded
 * and trimmed first, then classified by its prefix, and the text after the prefix goes to the
 * parser for that kind. The name and value pairs parsed from environment lines can be gathered
 * into a map, which is filtered before a script gets it. No step keeps state between lines.
 */
#include "helper/openvpn/QFManagementLine.h"

#include "framework/config/QFVPNConfiguration.h"

#include <QStringDecoder>

namespace {

constexpr int kAnyUnit = -1;
constexpr int kUnitLimit = 100;

const QString kFixedPath =
    QStringLiteral("/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");

} // namespace

QString QFManagementLine::decode(const QByteArray& raw) {
    QByteArray bytes = raw;
    bytes.replace('\0', "\xEF\xBF\xBD");       // U+FFFD: a zero byte must not cut the text short
    return QString::fromUtf8(bytes).trimmed(); // malformed sequences become U+FFFD
}

std::pair<QFManagementLine::Kind, QString> QFManagementLine::classify(const QString& line) {
    // Matching is case-sensitive and only at the start of the line, which is why the text must be
    // trimmed before. No prefix begins another, so at most one can match.
    static const std::pair<QString, Kind> kPrefixes[] = {
        {QStringLiteral(">EXECUTE:"), Kind::Execute},
        {QStringLiteral("EXECUTE-ENV:"), Kind::ExecuteEnvironment},
        {QStringLiteral(">OPENTUN:"), Kind::OpenTun},
        {QStringLiteral(">CLOSETUN:"), Kind::CloseTun},
        {QStringLiteral(">OPENSF:"), Kind::OpenSocketFilter},
        {QStringLiteral(">CLOSESF:"), Kind::CloseSocketFilter},
    };
    for (const auto& [prefix, kind] : kPrefixes) {
        if (line.startsWith(prefix)) {
            return {kind, line.mid(prefix.size())};
        }
    }
    return {Kind::Other, line};
}

QFManagementLine::OpenTun QFManagementLine::parseOpenTun(const QString& rest) {
    OpenTun request;
    qsizetype position = 0;
    while (position < rest.size() && rest.at(position).isSpace()) {
        ++position;
    }
    const qsizetype typeStart = position;
    while (position < rest.size() && rest.at(position) >= QLatin1Char('a') &&
           rest.at(position) <= QLatin1Char('z')) {
        ++position;
    }
    request.type = rest.mid(typeStart, position - typeStart);
    const qsizetype digitsStart = position;
    // isDigit() also accepts decimal digits of other scripts; the bound of 128 keeps the unit to
    // ASCII 0 to 9.
    while (position < rest.size() && rest.at(position).isDigit() &&
           rest.at(position).unicode() < 128) {
        ++position;
    }
    bool ok = false;
    // Only the first few digits matter: anything longer is beyond the limit anyway.
    const int unit =
        rest.mid(digitsStart, std::min<qsizetype>(position - digitsStart, 4)).toInt(&ok);
    // "tun5" gives unit 5 and "tun007" gives 7, but "tun100" and "tun0005" give any unit: the
    // first reaches the limit, the second has four digits. Without digits, toInt() fails and the
    // result is the same.
    request.unit = ok && position - digitsStart <= 3 && unit < kUnitLimit ? unit : kAnyUnit;
    return request;
}

QStringList QFManagementLine::parseExecute(const QString& rest) {
    return QFVPNConfiguration::configuration()->parseLine(rest);
}

std::optional<std::pair<QString, QString>>
QFManagementLine::parseExecuteEnvironment(const QString& rest) {
    const QStringList tokens = parseExecute(rest);
    if (tokens.isEmpty()) {
        return std::nullopt;
    }
    // Splits at the first "=", so "A=b=c" gives the name "A" and the value "b=c", and "A=" an
    // empty value. Further tokens are ignored.
    const qsizetype equals = tokens.first().indexOf(QLatin1Char('='));
    if (equals <= 0) {
        return std::nullopt;
    }
    return std::make_pair(tokens.first().left(equals), tokens.first().mid(equals + 1));
}

QMap<QString, QString> QFManagementLine::scriptEnvironment(const QMap<QString, QString>& sent) {
    QMap<QString, QString> environment;
    for (auto entry = sent.cbegin(); entry != sent.cend(); ++entry) {
        if (!entry.key().startsWith(QStringLiteral("LD_"))) {
            environment.insert(entry.key(), entry.value());
        }
    }
    // Inserted after the copy so that it replaces a PATH the program sent.
    environment.insert(QStringLiteral("PATH"), kFixedPath);
    return environment;
}
