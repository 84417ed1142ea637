/** @brief Command-channel benchmark: "ping" round trip (median, p99) and answered requests/s. */
#include "framework/core/QFPaths.h"
#include "framework/ipc/QFTolvaneIPCConnection.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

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

} // namespace

int main() {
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
    char* argv[] = {program.data(),     socketOption.data(),  socketArgument.data(),
                    groupOption.data(), groupArgument.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[0]);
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

    // The helper ignores a termination signal while clients are still being dropped; the benchmark
    // has no reason to wait for that.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return 0;
}
