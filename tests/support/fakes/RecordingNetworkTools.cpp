/** @brief A QFNetworkTools that records every argument list and can make chosen ones fail. */
#include "tests/support/fakes/RecordingNetworkTools.h"

#include "framework/platform/netlink/QFNetlinkNetworkTools.h"

std::shared_ptr<RecordingNetworkTools> RecordingNetworkTools::install(bool performs) {
    auto tools = std::make_shared<RecordingNetworkTools>(performs);
    QFNetworkTools::setInstance(tools);
    return tools;
}

// The backend is created even when `performs` is false, because interfaceData() reads through it
// regardless.
RecordingNetworkTools::RecordingNetworkTools(bool performs)
    : m_performs(performs), m_backend(std::make_shared<QFNetlinkNetworkTools>()) {}

RecordingNetworkTools::~RecordingNetworkTools() = default;

void RecordingNetworkTools::setFailWhen(std::function<bool(const QStringList&)> failWhen) {
    std::scoped_lock lock(m_callsLock);
    m_failWhen = std::move(failWhen);
}

QStringList RecordingNetworkTools::calls() const {
    std::scoped_lock lock(m_callsLock);
    return m_calls;
}

// Logs the call, then settles its status: 1 when the failure predicate matches, otherwise the
// backend's result, or 0 when nothing is performed. A call made to fail is therefore still in
// calls(). The predicate sees the arguments without the tool's name.
int RecordingNetworkTools::record(const QString& tool, const QStringList& arguments,
                                  const std::function<int()>& run) {
    std::function<bool(const QStringList&)> failWhen;
    {
        std::scoped_lock lock(m_callsLock);
        m_calls.append(tool + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')));
        // Copied so that the predicate and run() execute without the lock; a predicate that used
        // calls() would otherwise deadlock.
        failWhen = m_failWhen;
    }
    if (failWhen && failWhen(arguments)) {
        return 1;
    }
    return m_performs ? run() : 0;
}

int RecordingNetworkTools::ifconfig(const QStringList& arguments) {
    return record(QStringLiteral("ifconfig"), arguments,
                  [&] { return m_backend->ifconfig(arguments); });
}

// `output` is left untouched when the call is made to fail or performing is off.
int RecordingNetworkTools::route(const QStringList& arguments, QStringList* output) {
    return record(QStringLiteral("route"), arguments,
                  [&] { return m_backend->route(arguments, output); });
}

std::optional<QFNetworkTools::InterfaceData>
RecordingNetworkTools::interfaceData(const QString& name) {
    return m_backend->interfaceData(name);
}
