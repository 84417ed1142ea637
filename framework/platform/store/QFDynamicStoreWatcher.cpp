/** @brief Change notifications of the key store: inotify on its folder, netlink for kernel keys. */
#include "framework/platform/store/QFDynamicStoreWatcher.h"

#include "framework/core/QFLog.h"
#include "framework/platform/netlink/QFLinkTable.h"
#include "framework/platform/netlink/QFNetlinkEvents.h"
#include "framework/platform/store/QFDynamicStore.h"
#include "framework/platform/store/QFGlobalDNSKey.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace {

const QString kSubsystem = QStringLiteral("dynamic-store");

// Adds all three keys of an interface, since the callers know only that something about it
// changed. For eth0 these are "State:/Network/Interface/eth0/IPv4", the same with "/IPv6" and with
// "/Link". `run` later drops those nobody asked for. An empty name would give keys of no
// interface, so it adds nothing.
void appendInterfaceKeys(QStringList& changed, const QString& name) {
    if (name.isEmpty()) {
        return;
    }
    const QString prefix = QStringLiteral("State:/Network/Interface/") + name;
    changed << prefix + QStringLiteral("/IPv4") << prefix + QStringLiteral("/IPv6")
            << prefix + QStringLiteral("/Link");
}

} // namespace

// Sets up all that the thread uses before starting it, so `run` can read the keys, patterns and
// handler without a lock. An error on the way returns before there is a thread, and the destructor
// then has nothing to stop.
QFResult<std::unique_ptr<QFDynamicStoreWatcher>>
QFDynamicStoreWatcher::start(const QString& folder, const QStringList& keys,
                             const QStringList& patterns, Handler handler) {
    auto watcher = std::make_unique<QFDynamicStoreWatcher>(Key());
    watcher->m_keys = keys;
    for (const QString& pattern : patterns) {
        QRegularExpression expression(QRegularExpression::anchoredPattern(pattern));
        if (!expression.isValid()) {
            return QFError{QStringLiteral("posix"), EINVAL,
                           QStringLiteral("invalid key pattern ") + pattern};
        }
        watcher->m_patterns.append(expression);
    }
    watcher->m_handler = std::move(handler);

    watcher->m_inotify.reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!watcher->m_inotify.isValid()) {
        return QFError::fromErrno(errno, QStringLiteral("inotify_init1"));
    }
    // `watchFolder` finds the next folder on the way by counting characters up to a '/', so the
    // path must hold no doubled or trailing slashes.
    watcher->m_folder = QDir::cleanPath(folder);
    // Keys that exist when the session starts are not changes, so this list is dropped. When the
    // folder is found later, `readFolderEvents` passes its list of changes instead, and the keys
    // found are reported.
    QStringList appeared;
    if (const QFStatus watching = watcher->watchFolder(appeared); watching.failed()) {
        return watching.error();
    }
    // The host's resolver file is replaced whole or rewritten in place; either shows in its folder.
    const QFileInfo resolver(QFGlobalDNSKey::resolvConfPath());
    watcher->m_resolverName = resolver.fileName();
    watcher->m_resolverWatch = inotify_add_watch(
        watcher->m_inotify.get(), QFile::encodeName(resolver.absolutePath()).constData(),
        IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CLOSE_WRITE | IN_ONLYDIR);
    // Failing to watch the resolver file's folder is only logged: the stored keys and the kernel's
    // keys can still be followed without it.
    if (watcher->m_resolverWatch < 0) {
        QFLog::info(
            kSubsystem,
            QFError::fromErrno(errno, QStringLiteral("watch ") + resolver.absolutePath()).message);
    }
    // Behind systemd-resolved's stub the servers change without the resolver file: it rewrites
    // its own list of them in its folder instead, whenever a link's settings change.
    if (QFileInfo(QFGlobalDNSKey::resolvedFolder()).isDir()) {
        watcher->m_resolvedWatch =
            inotify_add_watch(watcher->m_inotify.get(),
                              QFile::encodeName(QFGlobalDNSKey::resolvedFolder()).constData(),
                              IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_CLOSE_WRITE | IN_ONLYDIR);
    }
    // Address and link messages stand for the interface keys, and IPv4 route messages for the
    // global IPv4 key; `appendKeysOf` does the mapping. Unlike the resolver watches, this
    // subscription is required.
    auto netlink = QFNetlinkEvents::subscribe(QFNetlinkEvents::Links | QFNetlinkEvents::Addresses |
                                              QFNetlinkEvents::IPv4Routes);
    if (!netlink) {
        return netlink.error();
    }
    watcher->m_netlink = std::move(netlink).value();
    // Gives `poll` something to wake up on when the session ends, as it otherwise waits without a
    // time limit.
    watcher->m_stop.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!watcher->m_stop.isValid()) {
        return QFError::fromErrno(errno, QStringLiteral("eventfd"));
    }
    // The raw pointer stays valid when the `unique_ptr` is moved to the caller, because the object
    // itself does not move, and the destructor joins the thread before the object goes.
    watcher->m_thread = std::thread([raw = watcher.get()] { raw->run(); });
    return watcher;
}

QFDynamicStoreWatcher::QFDynamicStoreWatcher(Key) {}

// The write makes the eventfd readable, which wakes `poll` and ends `run`. The join has to come
// before the members are destroyed, since the thread uses the descriptors and the handler until it
// returns. A watcher whose start failed has no thread and skips both.
QFDynamicStoreWatcher::~QFDynamicStoreWatcher() {
    if (m_thread.joinable()) {
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_stop.get(), &one, sizeof(one));
        m_thread.join();
    }
}

bool QFDynamicStoreWatcher::matches(const QString& key) const {
    if (m_keys.contains(key)) {
        return true;
    }
    for (const QRegularExpression& pattern : m_patterns) {
        if (pattern.match(key).hasMatch()) {
            return true;
        }
    }
    return false;
}

// The thread's loop: it waits for any of the three descriptors, gathers the keys that may have
// changed, keeps the watched ones and calls the handler once with the whole batch. Exceptions, the
// handler's included, are caught here because one that left the thread's function would end the
// process. After one, or after a failed `poll`, the loop is over and no more changes are reported.
void QFDynamicStoreWatcher::run() {
    try {
        for (;;) {
            std::array<pollfd, 3> fds{{{m_inotify.get(), POLLIN, 0},
                                       {m_netlink->fileDescriptor(), POLLIN, 0},
                                       {m_stop.get(), POLLIN, 0}}};
            if (poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                QFLog::error(kSubsystem, QFError::fromErrno(errno, QStringLiteral("poll")).message);
                return;
            }
            // Checked before the other two, so that no further handler call delays the join once a
            // stop is seen.
            if (fds[2].revents != 0) {
                return;
            }
            QStringList changed;
            if (fds[0].revents != 0) {
                readFolderEvents(changed);
            }
            if (fds[1].revents != 0) {
                readKernelEvents(changed);
            }
            // One change often gives several events: a file newly made and written raises both
            // IN_CREATE and IN_CLOSE_WRITE, and both name the same key.
            changed.removeDuplicates();
            QStringList matching;
            for (const QString& key : changed) {
                if (matches(key)) {
                    matching.append(key);
                }
            }
            if (!matching.isEmpty() && m_handler) {
                m_handler(matching);
            }
        }
    } catch (const std::exception& exception) {
        QFLog::error(
            kSubsystem,
            QStringLiteral("watcher stopped: %1").arg(QString::fromLocal8Bit(exception.what())));
    } catch (...) {
        QFLog::error(kSubsystem, QStringLiteral("watcher stopped by an unknown exception"));
    }
}

// Ends in one of two states: the store folder is watched and its keys are added to `appeared`, or
// `m_folderWatch` is -1 and `m_waitWatch` is on the nearest folder that exists. Both count as
// success. In the second, `readFolderEvents` calls again as soon as something appears in that
// folder, and each call can move the watch further down.
QFStatus QFDynamicStoreWatcher::watchFolder(QStringList& appeared) {
    constexpr uint32_t kKeyEvents =
        IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CLOSE_WRITE | IN_ONLYDIR;
    // A folder on the way that is made after it was found missing is seen by the watch on its
    // parent, so the loop ends with the store watched or with a watch on a folder that exists.
    for (;;) {
        // The earlier wait is dropped first, so there is one at most. The watch that replaces it
        // may be on a deeper folder.
        if (m_waitWatch >= 0) {
            inotify_rm_watch(m_inotify.get(), m_waitWatch);
            m_waitWatch = -1;
        }
        m_folderWatch =
            inotify_add_watch(m_inotify.get(), QFile::encodeName(m_folder).constData(), kKeyEvents);
        // The folder is listed only after the watch is set. A key written in between is then
        // listed, raises an event or does both, but is not missed; `run` removes the duplicates.
        if (m_folderWatch >= 0) {
            // Keys written before the watch began are changes this session has not seen.
            for (const QString& name : QDir(m_folder).entryList(QDir::Files)) {
                if (auto key = QFDynamicStore::keyForFileName(name)) {
                    appeared.append(*key);
                }
            }
            return {};
        }
        // These two errors mean that the folder or a part of its path is not there yet, which is
        // worth waiting for. Others, such as a lack of permission, are returned.
        if (errno != ENOENT && errno != ENOTDIR) {
            return QFError::fromErrno(errno, QStringLiteral("watch ") + m_folder);
        }
        QString existing = m_folder;
        // Climbs to the nearest folder that exists. For "/run/a/DynamicStore" with only "/run"
        // there, it passes "/run/a" and stops at "/run". The test for "/" makes sure that the
        // climb ends.
        while (!QFileInfo(existing).isDir() && existing != QStringLiteral("/")) {
            existing = QFileInfo(existing).absolutePath();
        }
        m_waitWatch = inotify_add_watch(m_inotify.get(), QFile::encodeName(existing).constData(),
                                        IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
        if (m_waitWatch < 0) {
            if (errno == ENOENT || errno == ENOTDIR) {
                continue; // removed meanwhile: look again
            }
            return QFError::fromErrno(errno, QStringLiteral("watch ") + existing);
        }
        // The next folder on the way may have come between the look and the watch.
        const qsizetype slash = m_folder.indexOf(QLatin1Char('/'), existing.size() + 1);
        // With `existing` "/run" (4 characters), the search starts at 5 and finds the slash at 6
        // of "/run/a/DynamicStore", so "/run/a" is tested. With `existing` "/run/a" there is no
        // further slash, and the whole path is tested. If the folder is there by now, its creation
        // may have come before the watch, so the loop goes round again instead of waiting for an
        // event.
        if (!QFileInfo(slash < 0 ? m_folder : m_folder.left(slash)).isDir()) {
            QFLog::info(
                kSubsystem,
                QStringLiteral("waiting for %1 to appear under %2").arg(m_folder, existing));
            return {};
        }
    }
}

// Reads until the non-blocking descriptor has nothing more, turning each event into the key it
// stands for. The watch descriptor tells which folder an event belongs to: the resolver file's,
// systemd-resolved's, the store's or the one waited on.
void QFDynamicStoreWatcher::readFolderEvents(QStringList& changed) {
    alignas(inotify_event) std::array<char, 8192> buffer;
    for (;;) {
        const ssize_t count = ::read(m_inotify.get(), buffer.data(), buffer.size());
        if (count <= 0) {
            return;
        }
        bool rewatch = false;
        for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= count;) {
            inotify_event event;
            // Copied out instead of read in place, so the record's alignment in the buffer does
            // not matter. The name follows the fixed part, padded with NULs to `len` bytes, which
            // is why its length is taken up to the first NUL.
            std::memcpy(&event, buffer.data() + offset, sizeof(event));
            const ssize_t next = offset + static_cast<ssize_t>(sizeof(inotify_event)) + event.len;
            if (next > count) {
                break;
            }
            const char* name = buffer.data() + offset + sizeof(inotify_event);
            const QString fileName =
                QString::fromLatin1(name, static_cast<qsizetype>(qstrnlen(name, event.len)));
            // Moved on before the branches below, so each `continue` goes to the next event.
            offset = next;
            // A watch that could not be set is -1, and the second test keeps it from matching an
            // event. Other files in the same folder are ignored.
            if (event.wd == m_resolverWatch && m_resolverWatch >= 0) {
                if (fileName == m_resolverName) {
                    changed.append(QString::fromLatin1(QFGlobalDNSKey::kKey));
                }
                continue;
            }
            if (event.wd == m_resolvedWatch && m_resolvedWatch >= 0) {
                if (fileName == QStringLiteral("resolv.conf") ||
                    fileName == QStringLiteral("stub-resolv.conf")) {
                    changed.append(QString::fromLatin1(QFGlobalDNSKey::kKey));
                }
                continue;
            }
            // Removing a wait watch also raises an event for its old descriptor; that no longer
            // equals `m_waitWatch`, so it does not start another search.
            if (event.wd != m_folderWatch) {
                // A folder on the way to the store appeared.
                rewatch = rewatch || event.wd == m_waitWatch;
                continue;
            }
            if ((event.mask & IN_IGNORED) != 0) {
                // The store folder went (the helper's runtime folder is removed when it stops):
                // wait for the next one.
                m_folderWatch = -1;
                rewatch = true;
                continue;
            }
            // Temporary files of atomic writes give no key here; the rename to the final name
            // arrives as IN_MOVED_TO and does.
            if (auto key = QFDynamicStore::keyForFileName(fileName)) {
                changed.append(*key);
            }
        }
        // Done once the whole buffer is read, so several events lead to one search. A store folder
        // found now adds its keys to `changed`, and they reach the handler in the same batch.
        if (rewatch && m_folderWatch < 0) {
            if (const QFStatus watching = watchFolder(changed); watching.failed()) {
                QFLog::error(kSubsystem, watching.error().message);
            }
        }
    }
}

// After a loss there is no telling which messages are missing, so the keys of all current links
// are added along with the interface list and the global IPv4 key.
void QFDynamicStoreWatcher::readKernelEvents(QStringList& changed) {
    const bool lost = m_netlink->readMessages(
        [&changed](const nlmsghdr* message) { appendKeysOf(message, changed); });
    if (lost) {
        // Messages were lost: every synthesised key may have changed.
        changed << QStringLiteral("State:/Network/Interface")
                << QStringLiteral("State:/Network/Global/IPv4");
        if (auto links = QFLinkTable::links()) {
            for (const QFLinkRecord& link : links.value()) {
                appendInterfaceKeys(changed, link.name);
            }
        }
    }
}

// Maps one kernel message to the keys it may affect. It compares no values, so a key can be
// reported although its value is the same as before.
void QFDynamicStoreWatcher::appendKeysOf(const nlmsghdr* message, QStringList& changed) {
    switch (message->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK: {
        // A deleted link's message still names it, though its index is gone.
        if (auto link = QFLinkTable::decodeLink(message)) {
            appendInterfaceKeys(changed, link->name);
        }
        changed << QStringLiteral("State:/Network/Interface");
        break;
    }
    case RTM_NEWADDR:
    case RTM_DELADDR:
        // The message must hold its header and a whole `ifaddrmsg`, 16 + 8 = 24 bytes, before the
        // payload is read.
        if (message->nlmsg_len >= mnl_nlmsg_size(sizeof(ifaddrmsg))) {
            const auto* info = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(message));
            // An address message carries only the interface's index, so the name is looked up; if
            // that gives an empty name, no key is added.
            appendInterfaceKeys(changed,
                                QFLinkTable::nameOfIndex(static_cast<int>(info->ifa_index)));
        }
        break;
    // No check of the address family is needed, since the subscription asks for IPv4 routes only.
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
        changed << QStringLiteral("State:/Network/Global/IPv4");
        break;
    default:
        break;
    }
}
