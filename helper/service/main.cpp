/** @brief The helper program: the privileged service behind the command channel. */
#include "framework/core/QFLog.h"
#include "framework/core/QFPaths.h"
#include "helper/service/QFSystemdUnits.h"
#include "helper/service/QFTolvaneHelper.h"
#include "helper/system/cleanup/QFLeftoverCleanup.h"
#include "helper/webrequest/QFWebRequestChild.h"

#include <QString>
#include <QStringList>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <malloc.h>
#include <optional>
#include <pthread.h>
#include <sys/resource.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

namespace {

/// What clients' requests took goes back to the system once they are done with it, where glibc's
/// defaults keep it. Every channel decodes on a thread of its own, and each such thread allocates
/// from an arena of its own, which gives memory back only from its top, and only when a free of
/// 64 KiB or more leaves that top above the trim threshold. After 16 clients' loads the helper
/// kept 55-340 MiB; it comes back to within a few MiB of its start with:
/// - a fixed trim threshold of 1 MiB (glibc raises it to twice the largest mapped block freed,
///   up to 64 MiB, so that after one large frame every arena kept tens of megabytes);
/// - blocks up to 32 MiB taken from the arenas, not mapped on their own: mapping and unmapping a
///   few hundred kilobytes per request stalled every thread (a small request beside 16 clients'
///   floods waited 3-5 ms instead of 0.1);
/// - no fast bins, whose small blocks neither merge nor reach the top; the per-thread cache still
///   serves the everyday small allocations;
/// - at most 32 arenas, where glibc makes up to 8 a core: each arena keeps, until a load is over,
///   as much as the threads that share it held at once (about 4-5 MiB each under a flood of
///   costly frames), so that the helper's peak grew with its clients up to the arenas' number
///   (64 on 8 cores: 1,008 clients sending one costly frame each took it 365 MiB above its start,
///   the budget being 68). Fewer arenas cost the threads that work side by side their throughput:
///   with 8, eight clients pinging at once were answered a third less often; with 32, as often.
void giveMemoryBackOnceFreed() {
    constexpr int kMappedAllocation = 32 << 20;
    constexpr int kKeptFree = 1 << 20;
    constexpr long kArenas = 32;
    constexpr long kArenasPerCore = 8; // glibc's own bound on 64-bit systems
    ::mallopt(M_MMAP_THRESHOLD, kMappedAllocation);
    ::mallopt(M_TRIM_THRESHOLD, kKeptFree);
    ::mallopt(M_MXFAST, 0);
    const long cores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    ::mallopt(M_ARENA_MAX, static_cast<int>(std::min(kArenas, kArenasPerCore * cores)));
}

/// Started by hand or by another service manager, the helper may find a soft descriptor limit
/// (commonly 1,024) below what its channels hold at their cap: raised, within the hard limit, to
/// what the service unit gives it.
void raiseDescriptorLimit() {
    rlimit limit{};
    const auto wanted = static_cast<rlim_t>(QFSystemdUnits::descriptorLimit());
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

const char* const kUsage =
    "usage: %s [--socket PATH] [--idle-timeout SECONDS] [--connect-timeout SECONDS]\n"
    "          [--allow-client REQUIREMENT] [--client-group GROUP] [--verbose]\n"
    "       %s --clean-up\n"
    "  --socket PATH            serve on PATH instead of the helper's socket\n"
    "  --idle-timeout SECONDS   exit this long after the last client has gone (default 120)\n"
    "  --connect-timeout SECONDS\n"
    "                           give a VPN server this long to accept a connection (default 30)\n"
    "  --allow-client REQUIREMENT\n"
    "                           also give full access to clients signed under the pinned anchor\n"
    "                           that meet REQUIREMENT (development tools such as pathmoorctl)\n"
    "  --client-group GROUP     admit clients that connected with GROUP (a name or a number) as\n"
    "                           their effective group instead of pathmoor-client, the installed\n"
    "                           application's set-group-ID group (development: your own group)\n"
    "  --verbose                also write the log to standard error\n"
    "  --clean-up               only take back what an earlier run left on the host, and exit\n";

struct Arguments {
    QFTolvaneHelper::Options options;
    bool verbose = false;
    bool cleanUpOnly = false;
};

std::optional<Arguments> parseArguments(int argc, char** argv) {
    Arguments arguments;
    arguments.options.socketPath = QFPaths::path(QFPaths::Key::HelperSocket);
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        const bool hasValue = i + 1 < argc;
        if (argument == QStringLiteral("--socket") && hasValue) {
            arguments.options.socketPath = QString::fromLocal8Bit(argv[++i]);
        } else if (argument == QStringLiteral("--idle-timeout") && hasValue) {
            bool ok = false;
            const double seconds = QString::fromLocal8Bit(argv[++i]).toDouble(&ok);
            if (!ok || seconds <= 0) {
                return std::nullopt;
            }
            arguments.options.idleTimeout =
                std::chrono::milliseconds(static_cast<qint64>(seconds * 1000));
        } else if (argument == QStringLiteral("--connect-timeout") && hasValue) {
            // Whole seconds: the engine's sockets count their limits so.
            bool ok = false;
            const int seconds = QString::fromLocal8Bit(argv[++i]).toInt(&ok);
            if (!ok || seconds < 1) {
                return std::nullopt;
            }
            arguments.options.engineTiming.connect = std::chrono::seconds(seconds);
        } else if (argument == QStringLiteral("--allow-client") && hasValue) {
            arguments.options.developmentClientRequirement = QString::fromLocal8Bit(argv[++i]);
        } else if (argument == QStringLiteral("--client-group") && hasValue) {
            arguments.options.clientGroup = QString::fromLocal8Bit(argv[++i]);
        } else if (argument == QStringLiteral("--verbose")) {
            arguments.verbose = true;
        } else if (argument == QString::fromLatin1(QFSystemdUnits::kCleanUpOption) && argc == 2) {
            arguments.cleanUpOnly = true;
        } else {
            return std::nullopt;
        }
    }
    return arguments;
}

} // namespace

int main(int argc, char** argv) {
    if (QFWebRequestChild::isRequested(argc, argv)) {
        QFWebRequestChild::standaloneWebRequestProcess();
        return 0;
    }
    const std::optional<Arguments> arguments = parseArguments(argc, argv);
    if (!arguments) {
        std::fprintf(stderr, kUsage, argv[0], argv[0]);
        return 2;
    }
    giveMemoryBackOnceFreed();
    raiseDescriptorLimit();
    openlog(QFPaths::kHelperLabel, LOG_PID, LOG_DAEMON);
    QFLog::setEchoToStandardError(arguments->verbose);
    if (arguments->cleanUpOnly) {
        QFLeftoverCleanup().cleanupAll();
        return 0;
    }

    // Termination and interrupt signals are blocked in every thread (threads inherit the mask)
    // and taken by one thread, so they never end the process by default: the helper decides.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const std::shared_ptr<QFTolvaneHelper> helper = QFTolvaneHelper::create(arguments->options);
    std::thread([helper, stopSignals] {
        while (true) {
            int received = 0;
            if (sigwait(&stopSignals, &received) == 0) {
                helper->stopService();
            }
        }
    }).detach();

    helper->startService();
}
