/** @brief A QFNetworkTools that records every argument list and can make chosen ones fail. */
#pragma once

#include "framework/platform/netlink/QFNetworkTools.h"

#include <QList>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>

/// Passes each call on to the netlink backend (unless `performs` is off) and records it.
/// Thread-safe. Tests restore the default with `QFNetworkTools::setInstance({})`.
class RecordingNetworkTools : public QFNetworkTools {
public:
    /// Creates one and installs it as the process-wide instance.
    static std::shared_ptr<RecordingNetworkTools> install(bool performs = true);
    ~RecordingNetworkTools() override;

    int ifconfig(const QStringList& arguments) override;
    int route(const QStringList& arguments, QStringList* output = nullptr) override;
    std::optional<InterfaceData> interfaceData(const QString& name) override;

    /// An argument list for which `failWhen` is true fails with status 1 without being performed.
    void setFailWhen(std::function<bool(const QStringList&)> failWhen);
    /// "ifconfig a b c" / "route a b c", in call order.
    QStringList calls() const;

    explicit RecordingNetworkTools(bool performs);

private:
    int record(const QString& tool, const QStringList& arguments, const std::function<int()>& run);

    bool m_performs;
    std::shared_ptr<QFNetworkTools> m_backend;
    mutable std::mutex m_callsLock; ///< guards m_calls, m_failWhen
    QStringList m_calls;
    std::function<bool(const QStringList&)> m_failWhen;
};
