/** @brief Command-channel benchmark: "ping" round trip (median, p99) and answered requests/s,
 *  the helper's memory and a small request's latency while 16 clients of one user, or 64 of
 *  four, send costly frames, and while one user's clients announce frames and send nothing. */
#include "framework/core/QFFileDescriptor.h"
#include "framework/core/QFPaths.h"
#include "framework/core/propertylists/QFPropertyList.h"
#include "framework/core/propertylists/QFPropertyListBounds.h"
#include "framework/ipc/QFIPCChannelLimits.h"
#include "framework/ipc/QFIPCFrame.h"
#include "framework/ipc/QFIPCStream.h"
#include "framework/ipc/QFTolvaneIPCConnection.h"
#include "tests/support/system/processes/ProcessMemory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtEndian>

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

// Load clients: 16 channels per user (a user's most), each in a process of its user, sending the
// same costly frame again and again, while a client of another user times small requests.
constexpr int kClientsPerUser = 16;
constexpr int kTimedPings = 2'000;
/// However slow the pings, a load is timed no longer than this.
constexpr std::chrono::seconds kTimingLimit{45};
constexpr uid_t kTimingUser = 65534;
constexpr uid_t kFirstLoadUser = 61001;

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

/// The helper's threads now.
int helperThreads(pid_t helper) {
    return static_cast<int>(QDir(QStringLiteral("/proc/%1/task").arg(helper))
                                .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                                .size());
}

/// A channel the helper admitted (it answered a ping), trying again for a while: a user's channels
/// of a load before may still count against its cap for a moment.
QFFileDescriptor admittedChannel(const QString& socketPath) {
    const QByteArray ping =
        QFIPCFrame::encode({1, QFIPCFrame::Kind::Request,
                            QVariantMap{{QStringLiteral("command"), QStringLiteral("ping")}}})
            .value();
    for (const auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until;) {
        QFResult<QFFileDescriptor> socket = QFIPCStream::connectToPath(socketPath);
        if (socket && QFIPCStream::writeAll(socket.value().get(), ping).ok() &&
            !readReplyStatus(socket.value().get()).isEmpty()) {
            return std::move(socket).value();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return QFFileDescriptor();
}

/// One user's load, run as that user: `clients` channels that each write `frame` (read from
/// `frameFile`) again and again and read its reply, or, when `frameFile` is "-", that announce
/// `announced` bytes and send nothing of them, until their channel is ended, and again. Prints
/// "ready" once every channel is admitted, runs until told on its standard input, then prints what
/// its frames got: "<answered> <busy> <ended>". With `once`, each channel sends its frame once and
/// then stays open, idle; "ready" waits for every reply.
int runLoad(const QString& socketPath, const QString& frameFile, int clients, quint32 announced,
            bool once) {
    if (::prctl(PR_SET_DUMPABLE, 0) != 0) {
        std::perror("prctl");
        return 1;
    }
    QByteArray frame(QFIPCFrame::kHeaderSize, Qt::Uninitialized);
    qToBigEndian(announced, frame.data());
    if (frameFile != QStringLiteral("-")) {
        QFile file(frameFile);
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(frameFile));
            return 1;
        }
        frame = file.readAll();
    }
    std::atomic<bool> stop{false};
    std::atomic<long> answered{0};
    std::atomic<long> busy{0};
    std::atomic<long> ended{0};
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            QFFileDescriptor socket = admittedChannel(socketPath);
            admitted.fetch_add(1);
            while (socket.isValid() && !stop.load()) {
                if (!QFIPCStream::writeAll(socket.get(), frame).ok()) {
                    ended.fetch_add(1);
                    socket = admittedChannel(socketPath);
                    continue;
                }
                // A silent frame's channel is ended by the helper; an announced frame gets none.
                const QString status = readReplyStatus(socket.get());
                if (status.isEmpty()) {
                    ended.fetch_add(1);
                    socket = stop.load() ? QFFileDescriptor() : admittedChannel(socketPath);
                    continue;
                }
                (status == QStringLiteral("OK") ? answered : busy).fetch_add(1);
                if (once) {
                    admitted.fetch_add(1);
                    while (!stop.load()) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    }
                }
            }
        });
    }
    while (admitted.load() < (once ? 2 * clients : clients)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    stop = true;
    // A client blocked in its send or its read is released when the helper reads or ends its
    // channel; a silent one when its frame limit runs out.
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::printf("%ld %ld %ld\n", answered.load(), busy.load(), ended.load());
    return 0;
}

/// The timing client's part, run as another user: pings `count` times, or for `limit` when that
/// comes first, once told on its standard input, and prints each round trip in microseconds.
int timePings(const QString& socketPath, int count, std::chrono::seconds limit) {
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
    const auto until = Clock::now() + limit;
    for (int i = 0; i < count && Clock::now() < until; ++i) {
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

/// This program run again with `arguments` as `uid`, talking through its standard input and
/// output.
struct Child {
    pid_t pid = -1;
    QFFileDescriptor input;  // its standard input
    QFFileDescriptor output; // its standard output

    /// Its next line, without the newline; empty at its end.
    std::string nextLine() const {
        std::string text;
        char byte = 0;
        while (::read(output.get(), &byte, 1) == 1 && byte != '\n') {
            text.push_back(byte);
        }
        return text;
    }
    void tell() const { (void)!::write(input.get(), "go\n", 3); }
    /// Closes its input and waits for it.
    void finish() {
        input.reset();
        output.reset();
        ::waitpid(pid, nullptr, 0);
    }
};

Child startAs(uid_t uid, std::vector<QByteArray> arguments) {
    Child child;
    int toChild[2] = {-1, -1};
    int fromChild[2] = {-1, -1};
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
        return child;
    }
    arguments.insert(arguments.begin(), QByteArray("bench_ipc"));
    std::vector<char*> argv;
    for (QByteArray& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    child.pid = ::fork();
    if (child.pid == 0) {
        // Only calls that are safe between fork and exec in a threaded program.
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        if (::setresuid(uid, uid, uid) != 0) {
            ::_exit(126);
        }
        ::execv("/proc/self/exe", argv.data());
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    child.input = QFFileDescriptor(toChild[1]);
    child.output = QFFileDescriptor(fromChild[0]);
    return child;
}

/// Runs this program as `timePings` as the timing user; its round trips, sorted, timed once
/// `meanwhile` has returned.
std::vector<double> timedPings(const QString& socketPath, const std::function<void()>& meanwhile) {
    Child timing = startAs(kTimingUser, {"--time-pings", socketPath.toLocal8Bit()});
    std::vector<double> samples;
    if (timing.nextLine() == "ready") {
        meanwhile();
        timing.tell();
        for (std::string line = timing.nextLine(); !line.empty(); line = timing.nextLine()) {
            samples.push_back(std::strtod(line.c_str(), nullptr));
        }
    }
    timing.finish();
    std::sort(samples.begin(), samples.end());
    return samples;
}

double percentile(const std::vector<double>& sorted, int percent) {
    return sorted.empty() ? 0 : sorted[sorted.size() * static_cast<size_t>(percent) / 100];
}

/// What one load is: `users` users' 16 clients each, sending `frame` again and again (with its
/// decoding `cost`), or, when `frame` is empty, announcing `announced` bytes and sending nothing.
struct Load {
    const char* name;
    int users = 1;
    QByteArray frame;
    quint64 cost = 0;
    quint32 announced = 0;
    bool once = false; ///< each client sends its frame once, and its channel then stays open
};

/// Runs `load` while a client of another user times small requests; prints the helper's peak
/// memory and threads, what it keeps afterwards, and the small request's latency beside that of
/// an idle helper, timed in the same run.
void underLoad(const QString& socketPath, const QString& folder, pid_t helper, const Load& load) {
    const QString frameFile =
        load.frame.isEmpty() ? QStringLiteral("-") : folder + QStringLiteral("/load-frame");
    if (!load.frame.isEmpty()) {
        QFile file(frameFile);
        if (!file.open(QIODevice::WriteOnly) || file.write(load.frame) != load.frame.size()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(frameFile));
            return;
        }
        file.setPermissions(file.permissions() | QFileDevice::ReadOther);
    }
    const std::vector<double> idle = timedPings(socketPath, [] {});
    const double before = helperMemory(helper, "VmRSS:");
    const int threadsBefore = helperThreads(helper);
    QFile clear(QStringLiteral("/proc/%1/clear_refs").arg(helper));
    if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1) {
        std::fprintf(stderr, "cannot reset the helper's peak memory\n");
    }
    clear.close();
    std::vector<Child> users;
    int mostThreads = 0;
    double open = 0; // with every channel open
    Clock::time_point loadStarted;
    const std::vector<double> loaded = timedPings(socketPath, [&] {
        for (int user = 0; user < load.users; ++user) {
            users.push_back(
                startAs(kFirstLoadUser + static_cast<uid_t>(user),
                        {"--load", socketPath.toLocal8Bit(), frameFile.toLocal8Bit(),
                         QByteArray::number(kClientsPerUser), QByteArray::number(load.announced),
                         load.once ? "once" : "again"}));
        }
        for (const Child& user : users) {
            if (user.nextLine() != "ready") {
                std::fprintf(stderr, "a load user did not start\n");
            }
        }
        // What the open channels keep once the helper has given back what their frames took:
        // the least it holds within two seconds.
        open = helperMemory(helper, "VmRSS:");
        for (const auto until = Clock::now() + std::chrono::seconds(2);
             load.once && Clock::now() < until;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            open = std::min(open, helperMemory(helper, "VmRSS:"));
        }
        loadStarted = Clock::now();
        // The load runs a moment before it is timed.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        mostThreads = helperThreads(helper);
    });
    mostThreads = std::max(mostThreads, helperThreads(helper));
    long answered = 0;
    long busy = 0;
    long ended = 0;
    const double loadSeconds = std::chrono::duration<double>(Clock::now() - loadStarted).count();
    for (Child& user : users) {
        user.tell();
    }
    for (Child& user : users) {
        long counts[3] = {0, 0, 0};
        std::sscanf(user.nextLine().c_str(), "%ld %ld %ld", &counts[0], &counts[1], &counts[2]);
        answered += counts[0];
        busy += counts[1];
        ended += counts[2];
        user.finish();
    }
    const double peak = helperMemory(helper, "VmHWM:");
    // What it keeps: the least it holds within two seconds of the load's end.
    double kept = helperMemory(helper, "VmRSS:");
    for (const auto until = Clock::now() + std::chrono::seconds(2); Clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kept = std::min(kept, helperMemory(helper, "VmRSS:"));
    }
    const int clients = load.users * kClientsPerUser;
    if (load.frame.isEmpty()) {
        std::printf("%d clients of %d user(s) %s (%u bytes announced):\n", clients, load.users,
                    load.name, load.announced);
    } else {
        std::printf("%d clients of %d user(s) sending %s (%.0f KiB, %.1f MiB to decode):\n",
                    clients, load.users, load.name, static_cast<double>(load.frame.size()) / 1024.0,
                    static_cast<double>(load.cost) / (1024.0 * 1024.0));
    }
    std::printf("  helper memory: %.0f MiB before, peak %.0f MiB (+%.0f), %.0f MiB after the load; "
                "threads %d before, %d loaded; frames answered %ld (%.0f a second), busy %ld, "
                "channels ended %ld\n",
                before, peak, peak - before, kept, threadsBefore, mostThreads, answered,
                static_cast<double>(answered) / std::max(loadSeconds, 1e-3), busy, ended);
    if (load.once) {
        std::printf("  with the channels open: %.0f MiB (+%.0f, %.0f KiB a channel)\n", open,
                    open - before, (open - before) * 1024.0 / clients);
    }
    std::printf("  another user's ping (%zu timed): max %.0f us; median %.0f us (idle %.0f us, "
                "ratio %.1f), p99 %.0f us (idle %.0f us, ratio %.1f)\n",
                loaded.size(), loaded.empty() ? 0.0 : loaded.back(), percentile(loaded, 50),
                percentile(idle, 50), percentile(loaded, 50) / std::max(1.0, percentile(idle, 50)),
                percentile(loaded, 99), percentile(idle, 99),
                percentile(loaded, 99) / std::max(1.0, percentile(idle, 99)));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--time-pings") {
        return timePings(QString::fromLocal8Bit(argv[2]), kTimedPings, kTimingLimit);
    }
    if (argc == 7 && std::string(argv[1]) == "--load") {
        return runLoad(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                       std::atoi(argv[4]), static_cast<quint32>(std::strtoul(argv[5], nullptr, 10)),
                       std::string(argv[6]) == "once");
    }
    // Only the loads: what a change to the channel's limits does to them, without the rest.
    // Only the loads (whose name holds the text that follows, if any): what a change to the
    // channel's limits does to them, without the rest.
    const bool loadsOnly = argc >= 2 && std::string(argv[1]) == "--loads";
    const QString loadsMatching = argc == 3 ? QString::fromLocal8Bit(argv[2]) : QString();
    // Only the round trip and the throughput: to compare builds, run by turns.
    const bool pingsOnly = argc == 2 && std::string(argv[1]) == "--pings";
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

    if (!loadsOnly) {
        roundTrip(socketPath, 20000);
        throughput(socketPath, 1, std::chrono::seconds(3));
        throughput(socketPath, 8, std::chrono::seconds(3));
    }
    if (pingsOnly) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return 0;
    }

    // The timing client and the loads run as other users, who must reach the socket.
    ::chmod(QFile::encodeName(folder.path()).constData(), 0755);
    const auto [nearBound, nearBoundCost] = costlyFrame(100'000, 730'000);
    const auto [small, smallCost] = costlyFrame(18'000, 0);
    const QByteArray ping =
        QFIPCFrame::encode({1, QFIPCFrame::Kind::Request,
                            QVariantMap{{QStringLiteral("command"), QStringLiteral("ping")}}})
            .value();
    const Load loads[] = {
        {"frames near their bound", 1, nearBound, nearBoundCost},
        {"frames just under the application's line", 1, small, smallCost},
        {"frames near their bound", 4, nearBound, nearBoundCost},
        {"frames just under the application's line", 4, small, smallCost},
        {"frames just under the application's line", 13, small, smallCost},
        // The largest frames the application could send, announced and never sent: each held
        // until its channel's frame limit ends it, then again.
        {"announcing frames and sending nothing",
         1,
         {},
         0,
         static_cast<quint32>(QFIPCChannelLimits::kSmallDecodingCost - 16)},
        // What an open channel costs beside what it sent: nearly the most channels the helper
        // takes (63 users' 16, beside the timing client's), each sending one costly frame and
        // staying open.
        {"frames just under the application's line once", 63, small, smallCost, 0, true},
        {"a ping once", 63, ping, 0, 0, true},
    };
    for (const Load& load : loads) {
        if (QString::fromLatin1(load.name).contains(loadsMatching)) {
            underLoad(socketPath, folder.path(), pid, load);
        }
    }

    // The helper ignores a termination signal while clients are still being dropped; the benchmark
    // has no reason to wait for that.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return 0;
}
