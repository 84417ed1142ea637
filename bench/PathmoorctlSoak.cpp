/** @brief pathmoorctl connected and disconnected a few hundred times against the helper and the
 *  test server in two namespaces: every cycle must reach "connected" and end with status 0, none
 *  may hang or crash. Prints the cycles, the failures by kind and the cycle times; any failed
 *  cycle fails the run. Root only.
 *
 *  The test server keeps one tunnel at a time, so each of the CONCURRENT workers has a server of
 *  its own: its own web port, tunnel device and tunnel network, so that the helper's tunnels side
 *  by side differ in address and routes as tunnels to several servers do.
 *
 *  usage: bench_pathmoorctl_soak [CYCLES [CONCURRENT]]   (default 300 cycles, 1 at a time) */
#include "tests/servers/ostrelle/support/OstrelleServerProcess.h"
#include "tests/servers/ostrelle/support/TestCertificates.h"
#include "tests/servers/ostrelle/support/TestNamespacePair.h"
#include "tests/support/Eventually.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/processes/ChildProcess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The servers and the clients are given this same pair; the two sides have to agree for a login to
// succeed.
const QString kUser = QStringLiteral("alice");
const QString kPassword = QStringLiteral("correct horse");

// One tally is shared by all workers. Each cycle raises exactly one of the five counters, so
// together they add up to the cycles run.
struct Tally {
    std::mutex lock; // guards the fields below
    int passed = 0;
    int hungConnecting = 0;
    int hungDisconnecting = 0;
    int crashed = 0;
    int failed = 0;
    // Holds times of passed cycles only, so a hang cut off after a minute does not shift the
    // median or percentile.
    std::vector<double> seconds;
};

/// One connect and disconnect; adds its outcome to `tally`.
void cycle(const QStringList& arguments, Tally& tally) {
    QProcess client;
    // Error output joins standard output in one stream, so what is printed for a failed cycle
    // holds both in order.
    client.setProcessChannelMode(QProcess::MergedChannels);
    const auto start = Clock::now();
    // "ip netns exec" replaces itself with the program it runs, so this process's id is
    // pathmoorctl's own and the SIGINT sent below reaches it directly.
    client.start(QStringLiteral("/usr/sbin/ip"), arguments);
    QByteArray output;
    bool connected = false;
    const auto connectDeadline = start + 60s;
    // Ends on the connected line, on the client's own exit or at the deadline. Each wait lasts at
    // most 200 ms, so a silent client cannot hold the loop far past the 60 seconds.
    while (!connected && Clock::now() < connectDeadline && client.state() != QProcess::NotRunning) {
        client.waitForReadyRead(200);
        output += client.readAll();
        // Matches only at the start of a line, so "disconnected" does not count. The whole output
        // so far is searched, which also finds a word split over two reads, such as "conn" and
        // then "ected".
        connected = output.contains("\nconnected") || output.startsWith("connected");
    }
    // The counter is chosen by member pointer. The output is printed with the lock still held, so
    // that dumps from several workers do not mix.
    const auto record = [&](int Tally::*field) {
        std::scoped_lock lock(tally.lock);
        ++(tally.*field);
        if (field != &Tally::passed) {
            std::fprintf(stderr, "---- cycle output:\n%s\n", output.constData());
        }
    };
    if (!connected) {
        // Both facts are taken before the kill below, which would otherwise make a hanging client
        // look like a crashed one.
        const bool ended = client.state() == QProcess::NotRunning;
        const bool crashed = ended && client.exitStatus() == QProcess::CrashExit;
        client.kill();
        client.waitForFinished(5000);
        // Still running at the deadline is a hang, death by a signal a crash. A client that ended
        // by itself without connecting has failed, even with exit code 0.
        record(!ended ? &Tally::hungConnecting : crashed ? &Tally::crashed : &Tally::failed);
        return;
    }
    ::kill(static_cast<pid_t>(client.processId()), SIGINT);
    // SIGINT is the request to disconnect; the client has a minute of its own for this, apart from
    // the time spent connecting.
    if (!client.waitForFinished(60000)) {
        client.kill();
        client.waitForFinished(5000);
        record(&Tally::hungDisconnecting);
        return;
    }
    output += client.readAll();
    // Checked before the exit code, which means nothing after a crash. A client that SIGINT itself
    // kills, rather than one that handles it and exits, is counted here too.
    if (client.exitStatus() == QProcess::CrashExit) {
        record(&Tally::crashed);
        return;
    }
    if (client.exitCode() != 0) {
        record(&Tally::failed);
        return;
    }
    // Counter and time go in under one lock. The mutex is not recursive, so record must not be
    // called while it is held.
    std::scoped_lock lock(tally.lock);
    ++tally.passed;
    tally.seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
}

} // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::printf("needs root (network namespaces, TUN devices)\n");
        return 0;
    }
    // Text that is not a number gives 0 from atoi and is raised to 1, so "abc" runs one cycle and
    // not the default 300.
    const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
    const int concurrent = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;

    TestNamespacePair namespaces;
    TestCertificates certificates{TestNamespacePair::serverAddress()};
    if (!namespaces.isReady() || !certificates.isReady()) {
        std::printf("could not make the namespaces or certificates\n");
        return 1;
    }
    // The worker's number becomes the third part of its network address, which must stay below
    // 256.
    if (concurrent > 200) {
        std::printf("at most 200 at a time (a tunnel network each)\n");
        return 1;
    }
    std::vector<std::unique_ptr<OstrelleServerProcess>> servers;
    for (int worker = 0; worker < concurrent; ++worker) {
        const QString network = QStringLiteral("10.213.%1.").arg(worker);
        servers.push_back(std::make_unique<OstrelleServerProcess>(
            namespaces.serverNamespace(), certificates.serverCertificate(),
            certificates.serverKey(),
            QStringList{QStringLiteral("--user"), kUser, QStringLiteral("--password"), kPassword,
                        QStringLiteral("--port"), QString::number(443 + worker),
                        QStringLiteral("--tun-name"), QStringLiteral("ostsrv%1").arg(worker),
                        QStringLiteral("--client-ip"), network + QStringLiteral("2"),
                        QStringLiteral("--server-ip"), network + QStringLiteral("1"),
                        QStringLiteral("--route"), network + QStringLiteral("0/255.255.255.0")}));
        if (!servers.back()->waitUntilListening()) {
            std::printf("test server %d did not start\n", worker);
            return 1;
        }
    }

    // The helper under a root of its own, with its files and the build's anchor, admitting
    // pathmoorctl as a development helper does.
    TemporaryRoot root;
    const QString folder = root.file(QStringLiteral("usr/local/share/ostrelle-pathmoor"));
    QDir().mkpath(folder);
    QFile tools(folder + QStringLiteral("/TolvaneTools.plist"));
    if (!root.installDevelopmentAnchor() || !tools.open(QIODevice::WriteOnly)) {
        std::printf("could not lay out the helper's root\n");
        return 1;
    }
    tools.write(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict/></plist>\n");
    tools.close();
    ::chmod(tools.fileName().toLocal8Bit().constData(), 0744);
    const QString socket = root.file(QStringLiteral("helper.socket"));
    ChildProcess helper(QStringLiteral("/usr/sbin/ip"),
                        {QStringLiteral("netns"), QStringLiteral("exec"),
                         namespaces.clientNamespace(), QString::fromLatin1(PATHMOOR_HELPER_PROGRAM),
                         QStringLiteral("--socket"), socket, QStringLiteral("--idle-timeout"),
                         QStringLiteral("600"), QStringLiteral("--allow-client"),
                         QStringLiteral("identifier \"com.ostrelle.pathmoorctl\""),
                         QStringLiteral("--client-group"), QString::number(::getegid())});
    // The socket file's appearance is the sign that clients can be started.
    if (!eventually([&] { return QFileInfo::exists(socket); })) {
        std::printf("the helper did not start\n");
        return 1;
    }
    // A profile for each worker's server.
    std::vector<QStringList> arguments;
    for (int worker = 0; worker < concurrent; ++worker) {
        const QString configuration = root.file(QStringLiteral("config%1.conf").arg(worker));
        QFile file(configuration);
        if (!file.open(QIODevice::WriteOnly)) {
            return 1;
        }
        // All profiles name the same address, so the port alone leads a worker to its server; it
        // must follow the same 443 + worker rule as above.
        file.write(QStringLiteral("remote %1\nwebport %2\n")
                       .arg(TestNamespacePair::serverAddress())
                       .arg(443 + worker)
                       .toUtf8());
        file.close();
        arguments.push_back({QStringLiteral("netns"), QStringLiteral("exec"),
                             namespaces.clientNamespace(),
                             QString::fromLatin1(PATHMOOR_CLI_PROGRAM), QStringLiteral("--socket"),
                             socket, QStringLiteral("connect"), configuration,
                             QStringLiteral("--user"), kUser, QStringLiteral("--password"),
                             kPassword, QStringLiteral("--ca"), certificates.caCertificate()});
    }

    Tally tally;
    // Hands out cycles to whichever worker is free. With 300 cycles the values 0 to 299 are run,
    // and each worker stops at its first value of 300 or more.
    std::atomic<int> next{0};
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int worker = 0; worker < concurrent; ++worker) {
        // The worker number is copied because the loop goes on changing its own; the rest is
        // captured by reference and outlives the threads, which are joined below.
        workers.emplace_back([&, worker] {
            while (next.fetch_add(1) < cycles) {
                cycle(arguments[static_cast<size_t>(worker)], tally);
            }
        });
    }
    // After the joins no thread touches the tally, so it is read and sorted without the lock.
    for (std::thread& worker : workers) {
        worker.join();
    }
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(tally.seconds.begin(), tally.seconds.end());
    // Needs the sorted times. Of 300 times, 0.5 picks index 150; of 50, 0.99 gives 49.5 and so
    // index 49, the last. The minimum keeps a fraction of 1 inside the list.
    const auto at = [&](double fraction) {
        return tally.seconds.empty()
                   ? 0.0
                   : tally.seconds[std::min(tally.seconds.size() - 1,
                                            size_t(fraction * double(tally.seconds.size())))];
    };
    std::printf("pathmoorctl soak: %d cycles, %d at a time, %.1f s: %d passed, %d hung connecting, "
                "%d hung disconnecting, %d crashed, %d failed; cycle median %.2f s, 99th "
                "percentile %.2f s, longest %.2f s\n",
                cycles, concurrent, total, tally.passed, tally.hungConnecting,
                tally.hungDisconnecting, tally.crashed, tally.failed, at(0.5), at(0.99),
                tally.seconds.empty() ? 0.0 : tally.seconds.back());
    return tally.passed == cycles ? 0 : 1;
}
