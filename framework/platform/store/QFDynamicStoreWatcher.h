/** @brief Change notifications of the key store: inotify on its folder, netlink for kernel keys. */
#pragma once

#include "framework/core/QFError.h"
#include "framework/core/QFFileDescriptor.h"

#include <QRegularExpression>
#include <QStringList>

#include <functional>
#include <memory>
#include <thread>

/// One thread that waits on the store folder (inotify: a key file linked or renamed into place, or
/// removed),
/// on rtnetlink's link, address and route groups (changes of the synthesised keys) and on an
/// eventfd that ends it. Matching keys are handed to the handler in batches, on that thread.
/// Destruction stops and joins the thread; do not destroy it from the handler.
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
    explicit QFDynamicStoreWatcher(Key) {}
    ~QFDynamicStoreWatcher();
    QFDynamicStoreWatcher(const QFDynamicStoreWatcher&) = delete;
    QFDynamicStoreWatcher& operator=(const QFDynamicStoreWatcher&) = delete;

    bool matches(const QString& key) const;

private:
    void run();
    void readFolderEvents(QStringList& changed);
    void readKernelEvents(QStringList& changed);

    QStringList m_keys;
    QList<QRegularExpression> m_patterns;
    Handler m_handler;
    QFFileDescriptor m_inotify;
    QFFileDescriptor m_netlink;
    QFFileDescriptor m_stop;
    std::thread m_thread;
};
