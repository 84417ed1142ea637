/** @brief What `ip` shows of a host's routes and rules, for comparing a host before and after. */
#include "tests/support/net/HostRoutingState.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

QString hostRoutingState(const QString& namespaceName) {
    const QStringList inNamespace =
        namespaceName.isEmpty() ? QStringList() : QStringList{QStringLiteral("-n"), namespaceName};
    static const QRegularExpression countdown(QStringLiteral(" expires \\d+sec"));
    QString text;
    for (const char* command :
         {"-d -4 route show table all", "-d -6 route show table all", "-4 rule", "-6 rule"}) {
        QProcess ip;
        ip.start(QStringLiteral("/usr/sbin/ip"),
                 inNamespace +
                     QString::fromLatin1(command).split(QLatin1Char(' '), Qt::SkipEmptyParts));
        ip.waitForFinished(10'000);
        text += QStringLiteral("# ip %1\n%2")
                    .arg(QString::fromLatin1(command),
                         QString::fromUtf8(ip.readAllStandardOutput() + ip.readAllStandardError())
                             .replace(countdown, QStringLiteral(" expires")));
    }
    return text;
}
