/** @brief Command-channel benchmark: "ping" round trip (median, p99) and answered requests/s,
 *  and the helper's memory and a small request's latency while 16 clients send costly frames. */
#include "framework/core/QFPaths.h"
#include "framework/core/propertylists/QFPropertyList.h"
#include "framework/core/propertylists/QFPropertyListBounds.h"
#include "framework/ipc/QFIPCChannelLimits.h"
#include "framework/ipc/QFIPCFrame.h"
#include "framework/ipc/QFIPCStream.h"
#include "framework/ipc/QFTolvaneIPCConnection.h"
#include "tests/support/system/ProcessMemory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double microseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::micro>(duration).count();
}

void roundTrip(const QString& socketPath, int count) {
    const auto channel = QFTolvaneIPCConnection::ipcConnectionWithDelegate({}, socketPath);
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        if (!channel->sendMessage(QStringLiteral("ping"))) {
            std::fprintf(stderr, "ping failed\n");
            return;
        }
        samples.push_back(microseconds(Clock::now() - start));
    }
    channel->disconnect();
    std::sort(samples.begin(), samples.end());
    std::printf("ping round trip over %d requests: median %.1f us, p99 %.1f us "
                "(target: median <= 50 us)\n",
                count, samples[samples.size() / 2], samples[samples.size() * 99 / 100]);
}

void throughput(const QString& socketPath, int clients, std::chrono::seconds duration) {
    std::atomic<long> answered{0};
    std::vector<std::thread> threads;
    const auto stopAt = Clock::now() + duration;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            const auto channel = QFTolvaneIPCConnection::ipcConnectionWithDelegate({}, socketPath);
            while (Clock::now() < stopAt && channel->sendMessage(QStringLiteral("ping"))) {
                answered.fetch_add(1, std::memory_order_relaxed);
            }
            channel->disconnect();
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const double rate =
        static_cast<double>(answered.load()) / static_cast<double>(duration.count());
    std::printf("%d client(s): %.0f answered requests/s%s\n", clients, rate,
                clients == 1 ? " (target: >= 20000)" : "");
}

// Load clients: 16 channels (a user's most) that each send the same costly frame again and again,
// while a 17th client of another user times small requests.
constexpr int kLoadClients = 16;
constexpr int kTimedPings = 2'000;
constexpr uid_t kTimingUser = 65534;

/// A request "ping" whose content holds `references` references to one short string beside
/// `padding` bytes of data, as our writer makes it: as costly as the bounds let a frame of its
/// size be, with its cost.
std::pair<QByteArray, quint64> costlyFrame(int references, qsizetype padding) {
    const QVariantMap content{
        {QStringLiteral("x"), QVariantList{QVariantList(references, QStringLiteral("0123456789")),
                                           QByteArray(padding, 'd')}}};
    QFIPCFrame request;
    request.id = 1;
    request.body = {{QStringLiteral("command"), QStringLiteral("ping")},
                    {QStringLiteral("content"), content}};
    const QByteArray frame = QFIPCFrame::encode(request).value();
    const QByteArray payload = frame.mid(QFIPCFrame::kHeaderSize);
    const auto cost = QFPropertyListBounds::binaryCost(
        payload, QFPropertyListBounds::forSize(payload.size(), QFPropertyList::kMaxDepth));
    return {frame, cost.value_or(0)};
}

/// Reads one whole frame from `fd`; its reply's "status", or an empty string when the stream
/// ended.
QString readReplyStatus(int fd) {
    const auto readAll = [fd](char* into, qsizetype length) {
        qsizetype filled = 0;
        while (filled < length) {
            const ssize_t count =
                ::recv(fd, into + filled, static_cast<size_t>(length - filled), 0);
            if (count <= 0) {
                return false;
            }
            filled += count;
        }
        return true;
    };
    QByteArray header(QFIPCFrame::kHeaderSize, Qt::Uninitialized);
    if (!readAll(header.data(), header.size())) {
        return {};
    }
    QByteArray payload(QFIPCFrame::payloadLength(header), Qt::Uninitialized);
    if (!readAll(payload.data(), payload.size())) {
        return {};
    }
    const QFResult<QFIPCFrame> reply = QFIPCFrame::decode(payload);
    return reply ? reply.value().body.value(QStringLiteral("status")).toString() : QString();
}

/// The helper's "VmRSS:" or "VmHWM:" in MiB.
double helperMemory(pid_t helper, const char* field) {
    return static_cast<double>(processMemoryBytes(QString::number(helper), field)) /
           (1024.0 * 1024.0);
}

/// The timing client's part, run as another user (the load's user has no channel left): pings
/// `count` times once told on its standard input, and prints each round trip in microseconds.
int timePings(const QString& socketPath, int count) {
    // As the application does: the helper serves no client another process may trace.
    if (::prctl(PR_SET_DUMPABLE, 0) != 0) {
        std::perror("prctl");
        return 1;
    }
    const auto channel = QFTolvaneIPCConnection::ipcConnectionWithDelegate({}, socketPath);
    if (!channel->sendMessage(QStringLiteral("ping"))) {
        std::fprintf(stderr, "the timing client was not admitted\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        if (!channel->sendMessage(QStringLiteral("ping"))) {
            std::fprintf(stderr, "ping failed\n");
            return 1;
        }
        std::printf("%.1f\n", microseconds(Clock::now() - start));
    }
    channel->disconnect();
    return 0;
}

/// Runs this program as `timePings` as the timing user; its round trips, sorted.
std::vector<double> timedPings(const QString& socketPath, const std::function<void()>& meanwhile) {
    int toChild[2] = {-1, -1};
    int fromChild[2] = {-1, -1};
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
        return {};
    }
    const QByteArray path = socketPath.toLocal8Bit();
    const pid_t child = ::fork();
    if (child == 0) {
        // Only calls that are safe between fork and exec in a threaded program.
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        if (::setresuid(kTimingUser, kTimingUser, kTimingUser) != 0) {
            ::_exit(126);
        }
        char* argv[] = {const_cast<char*>("bench_ipc"), const_cast<char*>("--time-pings"),
                        const_cast<char*>(path.constData()), nullptr};
        ::execv("/proc/self/exe", argv);
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    FILE* output = ::fdopen(fromChild[0], "r");
    char line[64];
    std::vector<double> samples;
    if (output && std::fgets(line, sizeof(line), output) && std::strncmp(line, "ready", 5) == 0) {
        meanwhile();
        (void)!::write(toChild[1], "go\n", 3);
        while (std::fgets(line, sizeof(line), output)) {
            samples.push_back(std::strtod(line, nullptr));
        }
    }
    ::close(toChild[1]);
    if (output) {
        std::fclose(output);
    }
    ::waitpid(child, nullptr, 0);
    std::sort(samples.begin(), samples.end());
    return samples;
}

double percentile(const std::vector<double>& sorted, int percent) {
    return sorted.empty() ? 0 : sorted[sorted.size() * static_cast<size_t>(percent) / 100];
}

/// 16 clients send `frame` again and again while a 17th times small requests; prints the helper's
/// peak memory, what it keeps afterwards, and the small request's latency beside that of an idle
/// helper, timed in the same run.
void underLoad(const QString& socketPath, pid_t helper, const char* name, const QByteArray& frame,
               quint64 cost) {
    const std::vector<double> idle = timedPings(socketPath, [] {});
    const double before = helperMemory(helper, "VmRSS:");
    QFile clear(QStringLiteral("/proc/%1/clear_refs").arg(helper));
    if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1) {
        std::fprintf(stderr, "cannot reset the helper's peak memory\n");
    }
    clear.close();
    std::atomic<bool> stop{false};
    std::atomic<long> answered{0};
    std::atomic<long> busy{0};
    std::atomic<long> ended{0};
    std::vector<std::thread> clients;
    const QByteArray ping =
        QFIPCFrame::encode({1, QFIPCFrame::Kind::Request,
                            QVariantMap{{QStringLiteral("command"), QStringLiteral("ping")}}})
            .value();
    // Every load client is admitted before the timing starts: the previous load's channels may
    // still count against the user's cap for a moment.
    std::atomic<int> admitted{0};
    long answeredBefore = 0;
    const auto admittedChannel = [&] {
        for (const auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until;) {
            QFResult<QFFileDescriptor> socket = QFIPCStream::connectToPath(socketPath);
            if (socket && QFIPCStream::writeAll(socket.value().get(), ping).ok() &&
                !readReplyStatus(socket.value().get()).isEmpty()) {
                return std::move(socket).value();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return QFFileDescriptor();
    };
    const std::vector<double> loaded = timedPings(socketPath, [&] {
        for (int i = 0; i < kLoadClients; ++i) {
            clients.emplace_back([&] {
                QFFileDescriptor socket = admittedChannel();
                admitted.fetch_add(1);
                // Again and again on one channel while the helper answers.
                while (socket.isValid() && !stop.load() &&
                       QFIPCStream::writeAll(socket.get(), frame).ok()) {
                    const QString status = readReplyStatus(socket.get());
                    if (status.isEmpty()) {
                        ended.fetch_add(1);
                        socket = admittedChannel();
                        continue;
                    }
                    (status == QStringLiteral("OK") ? answered : busy).fetch_add(1);
                }
            });
        }
        while (admitted.load() < kLoadClients) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The load runs a moment before it is timed.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        answeredBefore = answered.load();
    });
    const long answeredWhileTimed = answered.load() - answeredBefore;
    stop = true;
    for (std::thread& client : clients) {
        // A client blocked in its send is released when the helper reads or ends its channel.
        client.join();
    }
    const double peak = helperMemory(helper, "VmHWM:");
    // What it keeps: the least it holds within two seconds of the load's end.
    double kept = helperMemory(helper, "VmRSS:");
    for (const auto until = Clock::now() + std::chrono::seconds(2); Clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kept = std::min(kept, helperMemory(helper, "VmRSS:"));
    }
    std::printf("%d clients sending %s (%.1f MB, %.1f MiB to decode):\n", kLoadClients, name,
                static_cast<double>(frame.size()) / 1e6,
                static_cast<double>(cost) / (1024.0 * 1024.0));
    std::printf("  helper memory: %.0f MiB before, peak %.0f MiB (+%.0f), %.0f MiB after the load; "
                "frames answered %ld, busy %ld, channels ended %ld\n",
                before, peak, peak - before, kept, answered.load(), busy.load(), ended.load());
    double timed = 0;
    for (const double sample : loaded) {
        timed += sample;
    }
    std::printf("  frames answered per second while timed: %.0f\n",
                static_cast<double>(answeredWhileTimed) / std::max(1e-6, timed / 1e6));
    std::printf("  a 17th client's ping: max %.0f us; median %.0f us (idle %.0f us, ratio %.1f), "
                "p99 %.0f us (idle %.0f us, ratio %.1f)\n",
                loaded.empty() ? 0.0 : loaded.back(), percentile(loaded, 50), percentile(idle, 50),
                percentile(loaded, 50) / std::max(1.0, percentile(idle, 50)),
                percentile(loaded, 99), percentile(idle, 99),
                percentile(loaded, 99) / std::max(1.0, percentile(idle, 99)));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--time-pings") {
        return timePings(QString::fromLocal8Bit(argv[2]), kTimedPings);
    }
    QTemporaryDir folder;
    const QString socketPath = folder.filePath(QStringLiteral("helper.socket"));
    // The helper admits this (signed) benchmark when it trusts the build's development anchor.
    qputenv(QFPaths::kRootVariable, folder.path().toLocal8Bit());
    const QString anchor = QFPaths::path(QFPaths::Key::CodeSigningAnchor);
    QDir().mkpath(QFileInfo(anchor).absolutePath());
    if (!QFile::copy(QString::fromLatin1(PATHMOOR_CODESIGN_ANCHOR), anchor)) {
        std::fprintf(stderr, "cannot pin the development anchor\n");
        return 1;
    }
    QByteArray program(PATHMOOR_HELPER_PROGRAM);
    QByteArray socketOption("--socket");
    QByteArray socketArgument = socketPath.toLocal8Bit();
    QByteArray groupOption("--client-group");
    QByteArray groupArgument = QByteArray::number(::getegid());
    char* helperArguments[] = {program.data(),     socketOption.data(),  socketArgument.data(),
                               groupOption.data(), groupArgument.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, helperArguments[0], nullptr, nullptr, helperArguments, environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", helperArguments[0]);
        return 1;
    }
    const auto ready = Clock::now() + std::chrono::seconds(10);
    while (!QFTolvaneIPCConnection::ipcConnectionWithDelegate({}, socketPath)->isEstablished()) {
        if (Clock::now() > ready) {
            std::fprintf(stderr, "helper did not answer\n");
            kill(pid, SIGKILL);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    roundTrip(socketPath, 20000);
    throughput(socketPath, 1, std::chrono::seconds(3));
    throughput(socketPath, 8, std::chrono::seconds(3));

    // The timing client runs as another user, who must reach the socket.
    ::chmod(QFile::encodeName(folder.path()).constData(), 0755);
    const auto [nearBound, nearBoundCost] = costlyFrame(100'000, 730'000);
    underLoad(socketPath, pid, "frames near their bound", nearBound, nearBoundCost);
    const auto [small, smallCost] = costlyFrame(18'000, 0);
    underLoad(socketPath, pid, "frames just under the application's line", small, smallCost);

    // The helper ignores a termination signal while clients are still being dropped; the benchmark
    // has no reason to wait for that.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return 0;
}
