/** @brief Registration of a network interface as a network service in the key store. */
#pragma once

#include <QString>
#include <QVariantMap>

class QFDynamicStore;
class QFNetworkInterface;

/// Writes and removes the "Setup:/Network/Service/<id>…" and "State:/Network/Service/<id>…" keys
/// of an interface. Each call opens its own store session named "TolvaneService". Store failures
/// are logged and otherwise ignored: the interface works without its service keys.
/// Thread contract: the caller's thread; the interface is driven by that thread alone.
class QFNetworkService {
public:
    static constexpr const char* kServicePrefix = "com.quillfen.Tolvane.";

    static void registerInterface(QFNetworkInterface& interface);
    static void removeInterface(QFNetworkInterface& interface);

    /// The values `registerInterface` writes, key by key, read from `store` where the interface's
    /// own state is needed. Sets the interface's service identifier and domain as a side effect.
    static QVariantMap serviceKeys(QFNetworkInterface& interface, const QFDynamicStore& store);
    /// The keys `removeInterface` deletes, in order.
    static QStringList removedKeys(const QFNetworkInterface& interface, const QString& serviceId);
};
