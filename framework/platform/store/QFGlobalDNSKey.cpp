/*
 * Turns the host's resolver file into a map with one list, "ServerAddresses". current() reads a
 * bounded part of the file and lets namesOnlyTheStub choose between two sources: the servers
 * systemd-resolved reports, or the file's own lines as fromResolvConf parses them. Nothing is
 * cached, so a call sees the file as it is at that moment.
 */
#include "framework/platform/store/QFGlobalDNSKey.h"

#include "framework/core/QFPaths.h"
#include "framework/core/addresses/QFIPAddress.h"
#include "framework/platform/resolver/QFResolvedServers.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QVariantMap>

namespace {

// Far beyond any real resolver file, which the C library reads only three servers of.
constexpr qint64 kMaxResolvConfSize = qint64{64} * 1024;

bool isResolvedStub(const QString& address) {
    return address == QStringLiteral("127.0.0.53") || address == QStringLiteral("127.0.0.54");
}

} // namespace

QString QFGlobalDNSKey::resolvConfPath() {
    return QFPaths::rooted(QStringLiteral("/etc/resolv.conf"));
}

QString QFGlobalDNSKey::resolvedFolder() {
    return QFPaths::rooted(QStringLiteral("/run/systemd/resolve"));
}

bool QFGlobalDNSKey::isPresent() {
    return QFileInfo(resolvConfPath()).isReadable();
}

QVariant QFGlobalDNSKey::current() {
    QFile file(resolvConfPath());
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray text = file.read(kMaxResolvConfSize);
    if (namesOnlyTheStub(text)) {
        const auto resolved = QFResolvedServers::read();
        // With no answer the list is empty but the map is still returned, which keeps this case
        // apart from the null of an unreadable file.
        return QVariantMap{
            {QStringLiteral("ServerAddresses"),
             resolved ? QFResolvedServers::serversForEveryName(resolved.value()) : QStringList()}};
    }
    return fromResolvConf(text);
}

// The first stub line settles the answer: fromResolvConf leaves stub addresses out, so an empty
// list from it means no other server is named. A text without a stub line gives false, even when
// it names no server at all.
bool QFGlobalDNSKey::namesOnlyTheStub(const QByteArray& text) {
    for (const QByteArray& line : text.split('\n')) {
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.size() >= 2 && words.at(0) == "nameserver" &&
            isResolvedStub(QString::fromLatin1(words.at(1)))) {
            return fromResolvConf(text)
                .value(QStringLiteral("ServerAddresses"))
                .toStringList()
                .isEmpty();
        }
    }
    return false;
}

QVariantMap QFGlobalDNSKey::fromResolvConf(const QByteArray& text) {
    QStringList servers;
    for (const QByteArray& line : text.split('\n')) {
        const QList<QByteArray> words = line.simplified().split(' ');
        // A blank line splits into one empty word and a comment line starts with some other word,
        // so both are passed over here.
        if (words.size() < 2 || words.at(0) != "nameserver") {
            continue;
        }
        // An address with a zone ("fe80::1%eth0") is kept as written; anything else that is no
        // address is no server.
        const QString written = QString::fromLatin1(words.at(1));
        const auto address =
            QFIPAddress::ipAddressWithAddress(written.section(QLatin1Char('%'), 0, 0));
        // Duplicates are compared as written, so one address with two different zones stays as two
        // entries.
        if (address && !isResolvedStub(address->address()) && !servers.contains(written)) {
            servers.append(written);
        }
    }
    return {{QStringLiteral("ServerAddresses"), servers}};
}
