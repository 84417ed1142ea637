/** @brief Change notifications of the key store: inotify on its folder, netlink for kernel keys. */
#pragma once

#include "framework/core/QFError.h"
#include "framework/core/QFFileDescriptor.h"

#include <QRegularExpression>
#include <QStringList>

#include <functional>
#include <memory>
#include <thread>

class QFNetlinkEvents;
struct nlmsghdr;

/// One thread that waits on the store folder (inotify: a key file linked or renamed into place, or
/// removed), on rtnetlink's link, address and route groups (changes of the synthesised keys) and
/// on an eventfd that ends it. A store folder that does not exist yet (or goes away) is waited
/// for: the nearest folder on its way is watched until it appears, and the keys it comes with are
/// reported as changed. The host's resolver file (the source of the global DNS key) is watched in
/// its folder too, and so is systemd-resolved's list of servers where its folder exists. Matching
/// keys are handed to the handler in batches, on that thread. Destruction stops and joins the
/// thread; do not destroy it from the handler.
class QFDynamicStoreWatcher {
public:
    using Handler = std::function<void(const QStringList& changedKeys)>;

    static QFResult<std::unique_ptr<QFDynamicStoreWatcher>> start(const QString& folder,
                                                                  const QStringList& keys,
                                                                  const QStringList& patterns,
                                                                  Handler handler);
    /// Only `start` can make the key, so watchers are only made there.
    class Key {
        friend class QFDynamicStoreWatcher;
        Key() = default;
    };
    explicit QFDynamicStoreWatcher(Key);
    ~QFDynamicStoreWatcher();
    QFDynamicStoreWatcher(const QFDynamicStoreWatcher&) = delete;
    QFDynamicStoreWatcher& operator=(const QFDynamicStoreWatcher&) = delete;

    bool matches(const QString& key) const;

private:
    void run();
    void readFolderEvents(QStringList& changed);
    /// Watches the store folder, or the nearest existing folder on its way while it is missing;
    /// the keys already in a folder now watched are appended to `appeared`.
    QFStatus watchFolder(QStringList& appeared);
    void readKernelEvents(QStringList& changed);
    /// The keys one kernel notification may have changed.
    static void appendKeysOf(const nlmsghdr* message, QStringList& changed);

    QString m_folder;
    int m_folderWatch = -1;   ///< on the store folder; -1 while it is missing
    int m_waitWatch = -1;     ///< on the nearest existing folder on its way while it is missing
    int m_resolverWatch = -1; ///< on the host's resolver file's folder, when it exists
    int m_resolvedWatch = -1; ///< on systemd-resolved's folder, when it exists
    QString m_resolverName;
    QStringList m_keys;
    QList<QRegularExpression> m_patterns;
    Handler m_handler;
    QFFileDescriptor m_inotify;
    std::unique_ptr<QFNetlinkEvents> m_netlink;
    QFFileDescriptor m_stop;
    std::thread m_thread;
};
