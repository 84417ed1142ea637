/** @brief A command-channel client for admission tests: sends requests, prints each reply's status.
 */
// usage: admission_test_client (--socket PATH | --fd N | --steal PID:FD) [--dumpable]
//                              [--wait-stdin] [--print-fd] [--hold] [--dlopen LIBRARY]
//                              [--map-copies N FILE] [--anonymous-code]
//                              [COMMAND[=JSON content] | --send-file FILE | --send-request FILE |
//                               --wait-line | --wait-read]...
//                              [--exec PROGRAM ARGUMENT...]
//
// Prints one line per command: the reply's "status", or NOREPLY when the channel gave none.
// Like the application, it holds back the group of a set-group-ID start for connecting and makes
// itself non-dumpable first, or dumpable with --dumpable. --wait-stdin reads one line before
// connecting (a test attaches a tracer meanwhile); --print-fd prints "fd N" once connected; --hold
// reads one line after the commands, before an --exec or disconnecting; --steal copies descriptor
// FD of process PID with pidfd_getfd and uses it as its channel, as a thief would; --dlopen loads
// a library first; --map-copies maps the first page of FILE N times, executable, each a mapping
// of its own (a client that is slow to judge); --anonymous-code copies an instruction into fresh
// memory and makes it executable, as a library that copies itself out of its file does (anonymous
// executable memory, as a just-in-time compiler also makes); --send-file writes FILE's bytes as
// they are onto the channel (a hand-made frame); --send-request sends the request FILE's frame
// holds as the application would (written anew by our writer) and prints its reply's status like a
// command's; --wait-line reads one line; --wait-read waits until the helper has read all that was
// sent on the channel and prints READ (UNREAD when it has not within 10 s); each where it stands
// among the commands (clients that send at once when told); --exec runs PROGRAM after the
// commands with the channel's socket kept open and "--fd N" put before its arguments, as a client
// that execs another program would.
#include "framework/ipc/QFIPCFrame.h"
#include "framework/ipc/QFIPCStream.h"
#include "framework/ipc/QFTolvaneIPCConnection.h"
#include "framework/platform/process/QFStartGroup.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

// The tests change one byte of this text after signing: the program still runs, its seal breaks.
extern const char kTamperMarker[];
const char kTamperMarker[] = "tamper-marker: the tests change one byte of this text";

namespace {

/// Descriptor `fd` of process `pid`, copied into this process; -1 (and a message) when refused.
int stealDescriptor(const std::string& pidAndFd) {
    const size_t colon = pidAndFd.find(':');
    const int pid = std::stoi(pidAndFd.substr(0, colon));
    const int fd = std::stoi(pidAndFd.substr(colon + 1));
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const int copied = pidfd < 0 ? -1 : static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
    if (copied < 0) {
        std::fprintf(stderr, "steal descriptor %d of %d: %s\n", fd, pid, std::strerror(errno));
    }
    return copied;
}

/// Maps the first page of `path` `copies` times, executable, one page apart, so that no two
/// mappings merge; false (and a message) when the system refuses.
bool mapCopies(int copies, const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    const long page = ::sysconf(_SC_PAGESIZE);
    // One reserved stretch, then every other page of it replaced by a mapping of the file.
    auto* area = static_cast<char*>(::mmap(nullptr, static_cast<size_t>(page) * 2 * copies,
                                           PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (fd < 0 || area == MAP_FAILED) {
        std::perror("map copies");
        return false;
    }
    for (int i = 0; i < copies; ++i) {
        if (::mmap(area + static_cast<long>(2 * i) * page, static_cast<size_t>(page),
                   PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED) {
            std::perror("mmap");
            return false;
        }
    }
    ::close(fd);
    return true;
}

/// Copies a return instruction into a fresh page and makes the page executable (and runs it);
/// false (and a message) when the system refuses.
bool makeAnonymousCode() {
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* memory =
        ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        std::perror("mmap");
        return false;
    }
    const unsigned char ret = 0xc3;
    std::memcpy(memory, &ret, sizeof(ret));
    if (::mprotect(memory, page, PROT_READ | PROT_EXEC) != 0) {
        std::perror("mprotect");
        return false;
    }
    reinterpret_cast<void (*)()>(memory)();
    return true;
}

/// True once the peer has read everything sent on `fd` (nothing is left in the socket), within
/// 10 s.
bool waitUntilRead(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int unread = 0;
        if (::ioctl(fd, SIOCOUTQ, &unread) != 0) {
            std::perror("ioctl SIOCOUTQ");
            return false;
        }
        if (unread == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    bool dumpable = false;
    for (int i = 1; i < argc && std::string(argv[i]) != "--exec"; ++i) {
        dumpable = dumpable || std::string(argv[i]) == "--dumpable";
    }
    // A set-group-ID start is non-dumpable from its exec on, and again after each change of its
    // groups: --dumpable keeps the group the start gave (no change at connect) and undoes that,
    // as a careless client could.
    if (!dumpable) {
        QFStartGroup::holdBack();
    }
    if (::prctl(PR_SET_DUMPABLE, dumpable ? 1 : 0) != 0) {
        std::perror("prctl");
        return 2;
    }
    QString socketPath;
    int inheritedFd = -1;
    std::string stealFrom;
    bool waitForStdin = false;
    bool printFd = false;
    bool hold = false;
    // What to do on the channel, in order.
    struct Step {
        enum class Kind { Command, SendBytes, SendRequest, WaitForLine, WaitUntilRead };
        Kind kind = Kind::Command;
        std::string command;
        QByteArray bytes;
        QVariantMap request; // SendRequest: {"command", "content"}
    };
    std::vector<Step> steps;
    int execAt = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--socket" && hasValue) {
            socketPath = QString::fromLocal8Bit(argv[++i]);
        } else if (argument == "--fd" && hasValue) {
            inheritedFd = std::stoi(argv[++i]);
        } else if (argument == "--marker") {
            std::printf("%s\n", kTamperMarker);
        } else if (argument == "--steal" && hasValue) {
            stealFrom = argv[++i];
        } else if (argument == "--dumpable") {
            continue;
        } else if (argument == "--wait-stdin") {
            waitForStdin = true;
        } else if (argument == "--print-fd") {
            printFd = true;
        } else if (argument == "--hold") {
            hold = true;
        } else if (argument == "--dlopen" && hasValue) {
            if (!::dlopen(argv[++i], RTLD_NOW)) {
                std::fprintf(stderr, "dlopen: %s\n", ::dlerror());
                return 2;
            }
        } else if (argument == "--map-copies" && i + 2 < argc) {
            const int copies = std::stoi(argv[++i]);
            if (!mapCopies(copies, argv[++i])) {
                return 2;
            }
        } else if (argument == "--anonymous-code") {
            if (!makeAnonymousCode()) {
                return 2;
            }
        } else if (argument == "--send-file" && hasValue) {
            QFile file(QString::fromLocal8Bit(argv[++i]));
            if (!file.open(QIODevice::ReadOnly)) {
                std::fprintf(stderr, "cannot read %s\n", argv[i]);
                return 2;
            }
            steps.push_back({Step::Kind::SendBytes, {}, file.readAll(), {}});
        } else if (argument == "--send-request" && hasValue) {
            QFile file(QString::fromLocal8Bit(argv[++i]));
            const QByteArray frame = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
            const QFResult<QFIPCFrame> request =
                QFIPCFrame::decode(frame.mid(QFIPCFrame::kHeaderSize));
            if (!request) {
                std::fprintf(stderr, "no request in %s\n", argv[i]);
                return 2;
            }
            steps.push_back({Step::Kind::SendRequest, {}, {}, request.value().body});
        } else if (argument == "--wait-line") {
            steps.push_back({Step::Kind::WaitForLine, {}, {}, {}});
        } else if (argument == "--wait-read") {
            steps.push_back({Step::Kind::WaitUntilRead, {}, {}, {}});
        } else if (argument == "--exec" && hasValue) {
            execAt = i + 1;
            break;
        } else {
            steps.push_back({Step::Kind::Command, argument, {}, {}});
        }
    }
    if (waitForStdin) {
        std::string line;
        std::getline(std::cin, line);
    }

    if (!stealFrom.empty()) {
        inheritedFd = stealDescriptor(stealFrom);
        if (inheritedFd < 0) {
            return 3;
        }
    }
    QFFileDescriptor socket(inheritedFd);
    if (inheritedFd < 0) {
        QFResult<QFFileDescriptor> connected = QFIPCStream::connectToPath(socketPath);
        if (!connected) {
            std::fprintf(stderr, "%s\n", qPrintable(connected.error().message));
            return 2;
        }
        socket = std::move(connected).value();
    }
    if (printFd) {
        std::printf("fd %d\n", socket.get());
        std::fflush(stdout);
    }
    // A copy without close-on-exec for the program run by --exec.
    const int kept = execAt > 0 ? ::dup(socket.get()) : -1;
    const int channelFd = socket.get();
    const auto channel = QFTolvaneIPCConnection::ipcConnectionWithConnection(std::move(socket), {});

    for (const Step& step : steps) {
        if (step.kind == Step::Kind::WaitForLine) {
            std::string line;
            std::getline(std::cin, line);
            continue;
        }
        if (step.kind == Step::Kind::WaitUntilRead) {
            std::printf("%s\n", waitUntilRead(channelFd) ? "READ" : "UNREAD");
            std::fflush(stdout);
            continue;
        }
        // Written past the channel, which sends nothing meanwhile: only the steps send.
        if (step.kind == Step::Kind::SendBytes) {
            if (QFIPCStream::writeAll(channelFd, step.bytes).failed()) {
                std::printf("NOREPLY\n");
                return 0;
            }
            continue;
        }
        QString command = step.request.value(QStringLiteral("command")).toString();
        QVariantMap content = step.request.value(QStringLiteral("content")).toMap();
        if (step.kind == Step::Kind::Command) {
            const QString text = QString::fromStdString(step.command);
            const qsizetype equals = text.indexOf(QLatin1Char('='));
            command = equals < 0 ? text : text.left(equals);
            content = equals < 0 ? QVariantMap()
                                 : QJsonDocument::fromJson(text.mid(equals + 1).toUtf8())
                                       .object()
                                       .toVariantMap();
        }
        const auto reply = channel->sendMessage(command, content);
        std::printf("%s\n", reply ? qPrintable(reply->value(QStringLiteral("status")).toString())
                                  : "NOREPLY");
        std::fflush(stdout);
    }
    if (hold) {
        std::string line;
        std::getline(std::cin, line);
    }
    if (execAt > 0) {
        std::vector<std::string> arguments = {argv[execAt], "--fd", std::to_string(kept)};
        for (int i = execAt + 1; i < argc; ++i) {
            arguments.emplace_back(argv[i]);
        }
        std::vector<char*> pointers;
        for (std::string& argument : arguments) {
            pointers.push_back(argument.data());
        }
        pointers.push_back(nullptr);
        ::execv(pointers[0], pointers.data());
        std::perror("execv");
        return 2;
    }
    channel->disconnect();
    return 0;
}
