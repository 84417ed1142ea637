/*
 * Lists a process's descriptor links under /proc and collects the inode number from each that
 * names a socket.
 */
#include "tests/support/system/processes/ProcessSockets.h"

#include <QDir>

#include <unistd.h>

#include <array>

QSet<quint64> openSockets(pid_t pid) {
    const QString folder = QStringLiteral("/proc/%1/fd").arg(pid);
    QSet<quint64> sockets;
    // A socket's link names no existing path, and QDir lists such links only with the System
    // filter.
    for (const QString& entry : QDir(folder).entryList(QDir::Files | QDir::System)) {
        std::array<char, 64> target{};
        const QByteArray link = (folder + QLatin1Char('/') + entry).toLocal8Bit();
        // A descriptor closed since the listing has no link any more: it holds nothing.
        const ssize_t length = ::readlink(link.constData(), target.data(), target.size() - 1);
        if (length <= 0) {
            continue;
        }
        const QByteArray text(target.data(), length);
        if (text.startsWith("socket:[") && text.endsWith(']')) {
            bool ok = false;
            // The prefix takes 8 characters and the bracket 1: "socket:[4321]" has 13, so 4 are
            // read from position 8.
            const quint64 inode = text.mid(8, text.size() - 9).toULongLong(&ok);
            if (ok) {
                sockets.insert(inode);
            }
        }
    }
    return sockets;
}
