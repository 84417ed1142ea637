/*
 * Turns the DNS settings of links into resolvectl commands and runs them one after another. A
 * reflection first reverts the interfaces that are given up, then runs three commands for each
 * link, logging failures and going on; the caller gets the first failure. Nothing is remembered
 * between reflections, so a failed command is repeated only when a later call passes the same link
 * again.
 */
#include "framework/platform/resolver/QFResolvedBackend.h"

#include "framework/core/QFLog.h"
#include "framework/platform/process/QFPlatform.h"

namespace {

const QString kSubsystem = QStringLiteral("resolver");

} // namespace

QFResolvedBackend::QFResolvedBackend(QString resolvectlPath)
    : m_resolvectlPath(std::move(resolvectlPath)) {}

// With search domains corp and match domains corp and lab, the domain command lists corp and ~lab;
// a default-route link also gets "~." at the end. Empty lists still produce a command, so that
// settings of an earlier reflection do not linger.
QList<QStringList> QFResolvedBackend::linkCommands(const QFResolverLink& link) {
    QStringList dns{QStringLiteral("dns"), link.interface};
    // An empty argument clears the link's servers.
    dns += link.servers.isEmpty() ? QStringList{QString()} : link.servers;

    QStringList domains;
    for (const QString& domain : link.searchDomains) {
        domains.append(domain);
    }
    for (const QString& domain : link.matchDomains) {
        // A plain domain is both a search and a routing domain; one that only routes gets "~".
        if (!domains.contains(domain) && !domains.contains(QLatin1Char('~') + domain)) {
            domains.append(QLatin1Char('~') + domain);
        }
    }
    if (link.defaultRoute) {
        domains.append(QStringLiteral("~."));
    }
    QStringList domain{QStringLiteral("domain"), link.interface};
    domain += domains.isEmpty() ? QStringList{QString()} : domains;

    const QStringList defaultRoute{QStringLiteral("default-route"), link.interface,
                                   link.defaultRoute ? QStringLiteral("yes")
                                                     : QStringLiteral("no")};
    return {dns, domain, defaultRoute};
}

QFStatus QFResolvedBackend::run(const QStringList& arguments) {
    QStringList output;
    const QFResult<int> status = QFPlatform::runTask(m_resolvectlPath, arguments, &output, {});
    if (!status) {
        return status.error();
    }
    // A program that ran but ended with a nonzero status is an error too, with that status as its
    // code.
    if (status.value() != 0) {
        return QFError{
            QStringLiteral("resolver"), status.value(),
            QStringLiteral("resolvectl %1: %2")
                .arg(arguments.join(QLatin1Char(' ')), output.join(QLatin1Char(' ')).trimmed())};
    }
    return {};
}

QFStatus QFResolvedBackend::reflect(const QList<QFResolverLink>& links,
                                    const QStringList& reverted) {
    std::scoped_lock lock(m_reflectLock);
    QFStatus firstError;
    // Every command runs even after a failure: one link that vanished must not keep the others
    // from being set or reverted.
    const auto note = [&firstError](QFStatus error) {
        if (error.failed()) {
            QFLog::warning(kSubsystem, error.error().message);
            if (firstError.ok()) {
                firstError = std::move(error);
            }
        }
    };
    // Reverts come first, so an interface named in both lists ends up with its new settings rather
    // than with none.
    for (const QString& interface : reverted) {
        note(run({QStringLiteral("revert"), interface}));
    }
    for (const QFResolverLink& link : links) {
        for (const QStringList& arguments : linkCommands(link)) {
            note(run(arguments));
        }
    }
    return firstError;
}
