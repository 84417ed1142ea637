/** @brief What `ip` shows of a host's routes and rules, for comparing a host before and after. */
#include "tests/support/net/HostRoutingState.h"

#include "tests/support/Eventually.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

// Error output is kept along with the normal output, so a command that fails shows up in the
// comparison as text and not as an empty section.
QString hostRoutingState(const QString& namespaceName) {
    // `ip` takes its options before the object, so these words go in front of the command's own,
    // as in "ip -n NAME -4 rule".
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

namespace {

// Drops error output: a failed command looks like missing text, which the wait below treats as not
// ready yet.
QString ipOutput(const QStringList& arguments) {
    QProcess ip;
    ip.start(QStringLiteral("/usr/sbin/ip"), arguments);
    ip.waitForFinished(10'000);
    return QString::fromUtf8(ip.readAllStandardOutput());
}

} // namespace

// Each attempt reads the local table once, then asks about the links in turn and gives up at the
// first that is not ready. An empty list is ready on the first attempt.
bool waitForLinkLocalAddresses(const QStringList& links, std::chrono::milliseconds limit) {
    return eventually(
        [&] {
            const QString local =
                ipOutput({QStringLiteral("-6"), QStringLiteral("route"), QStringLiteral("show"),
                          QStringLiteral("table"), QStringLiteral("local")});
            for (const QString& link : links) {
                const QString addresses = ipOutput(
                    {QStringLiteral("-6"), QStringLiteral("addr"), QStringLiteral("show"),
                     QStringLiteral("scope"), QStringLiteral("link"), QStringLiteral("dev"), link});
                // A "tentative" address is still under duplicate address detection. The space
                // after the name in "dev %1 " keeps tap1 from being satisfied by a route of tap10.
                if (!addresses.contains(QStringLiteral("fe80::")) ||
                    addresses.contains(QStringLiteral("tentative")) ||
                    !local.contains(QStringLiteral("dev %1 ").arg(link))) {
                    return false;
                }
            }
            return true;
        },
        limit);
}
