/** @brief A client and a server network namespace joined by a veth pair. */
#include "tests/servers/ostrelle/support/TestNamespacePair.h"

#include "framework/core/QFFileDescriptor.h"
#include "tests/support/system/processes/ChildProcess.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

namespace {

const QString kIp = QStringLiteral("/usr/sbin/ip");

} // namespace

int runTool(const QString& program, const QStringList& arguments) {
    ChildProcess process(program, arguments);
    if (!process.started()) {
        return -1;
    }
    // Generous: on a machine busy with other work even a short run of `ip` can take seconds.
    return process.waitForExit(std::chrono::seconds(30)).value_or(-1);
}

bool runInNamespace(const QString& name, const std::function<void()>& work) {
    QFFileDescriptor original(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    const QByteArray path = QByteArrayLiteral("/run/netns/") + name.toLocal8Bit();
    QFFileDescriptor target(::open(path.constData(), O_RDONLY | O_CLOEXEC));
    if (!original.isValid() || !target.isValid() || ::setns(target.get(), CLONE_NEWNET) != 0) {
        return false;
    }
    work();
    return ::setns(original.get(), CLONE_NEWNET) == 0;
}

TestNamespacePair::TestNamespacePair() {
    static std::atomic<int> counter{0};
    const QString tag = QString::number(static_cast<qulonglong>(::getpid()) * 16 + counter++, 16);
    m_client = QStringLiteral("pmc") + tag;
    m_server = QStringLiteral("pms") + tag;
    m_clientDevice = QStringLiteral("pmc") + tag + QStringLiteral("v");
    m_serverDevice = QStringLiteral("pms") + tag + QStringLiteral("v");
    // The names carry our process id, so namespaces already holding them can only be leftovers
    // of an earlier test process with the same id that was killed before it could remove them.
    runTool(kIp, {QStringLiteral("netns"), QStringLiteral("del"), m_client});
    runTool(kIp, {QStringLiteral("netns"), QStringLiteral("del"), m_server});
    if (runTool(kIp, {QStringLiteral("netns"), QStringLiteral("add"), m_client}) != 0 ||
        runTool(kIp, {QStringLiteral("netns"), QStringLiteral("add"), m_server}) != 0) {
        return;
    }
    const auto in = [](const QString& ns, QStringList arguments) {
        return runTool(kIp, QStringList{QStringLiteral("-n"), ns} + arguments) == 0;
    };
    m_ready =
        in(m_client, {QStringLiteral("link"), QStringLiteral("add"), m_clientDevice,
                      QStringLiteral("type"), QStringLiteral("veth"), QStringLiteral("peer"),
                      QStringLiteral("name"), m_serverDevice, QStringLiteral("netns"), m_server}) &&
        in(m_client, {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"),
                      QStringLiteral("up")}) &&
        in(m_server, {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"),
                      QStringLiteral("up")}) &&
        in(m_client,
           {QStringLiteral("addr"), QStringLiteral("add"), clientAddress() + QStringLiteral("/30"),
            QStringLiteral("dev"), m_clientDevice}) &&
        in(m_server,
           {QStringLiteral("addr"), QStringLiteral("add"), serverAddress() + QStringLiteral("/30"),
            QStringLiteral("dev"), m_serverDevice}) &&
        in(m_client,
           {QStringLiteral("link"), QStringLiteral("set"), m_clientDevice, QStringLiteral("up")}) &&
        in(m_server,
           {QStringLiteral("link"), QStringLiteral("set"), m_serverDevice, QStringLiteral("up")});
}

TestNamespacePair::~TestNamespacePair() {
    // Deleting a namespace takes its devices (the veth pair with it) along.
    runTool(kIp, {QStringLiteral("netns"), QStringLiteral("del"), m_client});
    runTool(kIp, {QStringLiteral("netns"), QStringLiteral("del"), m_server});
}
