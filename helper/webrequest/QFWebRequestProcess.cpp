/** @brief The helper's side of a web request: runs the web-request child and reads its answer. */
#include "helper/webrequest/QFWebRequestProcess.h"

#include "framework/core/QFFileDescriptor.h"

#include <QJsonDocument>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Starts the helper program again as a child and collects its answer over a pipe. The parent
// prepares arguments and environment, forks, then polls the pipe and an optional cancel descriptor
// until end of file, cancellation, an error or the deadline. Only end of file counts as finished;
// otherwise the child is killed. The child is reaped in both cases, and a finished run's output is
// then checked for the expected JSON keys.
constexpr qsizetype kMaximumAnswer = qsizetype{16} * 1024 * 1024;

} // namespace

QStringList QFWebRequestProcess::environment(const Request& request) {
    // The names match those QFWebRequestChild::requestFromEnvironment reads, and the URL is fully
    // encoded because that side parses it in strict mode.
    return {QStringLiteral("WR_FD=%1").arg(request.fd),
            QStringLiteral("WR_INT=%1").arg(request.interfaceName),
            QStringLiteral("WR_MSS=%1").arg(request.mss),
            QStringLiteral("WR_URL=%1").arg(request.url.toString(QUrl::FullyEncoded))};
}

std::optional<QJsonObject> QFWebRequestProcess::parseAnswer(const QByteArray& output) {
    if (output.isEmpty()) {
        return std::nullopt;
    }
    const QJsonDocument document = QJsonDocument::fromJson(output);
    if (!document.isObject()) {
        return std::nullopt;
    }
    const QJsonObject answer = document.object();
    for (const char* key : {"url", "statusCode", "headers", "data"}) {
        const QJsonValue value = answer.value(QLatin1String(key));
        // Checks presence, not type: an empty "data" string passes, while a missing key or a JSON
        // null rejects the answer.
        if (value.isUndefined() || value.isNull()) {
            return std::nullopt;
        }
    }
    return answer;
}

std::optional<QJsonObject> QFWebRequestProcess::run(const Request& request,
                                                    std::chrono::milliseconds deadline) {
    if (!request.url.isValid() || request.interfaceName.isEmpty() || request.fd < 0) {
        return std::nullopt;
    }
    // Everything the child needs is made before the fork: after it, only async-signal-safe calls.
    const QByteArray program = request.program.toLocal8Bit();
    // The last path part becomes the child's argv[0]: "/a/b/helper" gives "helper".
    const QByteArray label = request.program.section(QLatin1Char('/'), -1).toLocal8Bit();
    std::vector<QByteArray> entries;
    for (const QString& entry : environment(request)) {
        entries.push_back(entry.toLocal8Bit());
    }
    std::vector<char*> environmentPointers;
    for (QByteArray& entry : entries) {
        // These pointers lead into the buffers held by entries, which must stay unchanged until
        // execve; the null added below ends the list.
        environmentPointers.push_back(entry.data());
    }
    environmentPointers.push_back(nullptr);
    char webRequest[] = "-webRequest";
    char yes[] = "YES";
    QByteArray labelCopy = label;
    char* arguments[] = {labelCopy.data(), webRequest, yes, nullptr};

    int ends[2] = {-1, -1};
    // Close-on-exec keeps both ends out of other programs the process may start; the child's copy
    // on standard output, made by dup2, does not carry the flag.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    QFFileDescriptor readEnd(ends[0]);
    QFFileDescriptor writeEnd(ends[1]);
    const int filterFlags = ::fcntl(request.fd, F_GETFD);
    const pid_t child = ::fork();
    if (child < 0) {
        return std::nullopt;
    }
    if (child == 0) {
        while (::dup2(writeEnd.get(), STDOUT_FILENO) < 0 && errno == EINTR) {
        }
        // The filter descriptor is the one thing the child inherits besides its output.
        if (filterFlags >= 0) {
            ::fcntl(request.fd, F_SETFD, filterFlags & ~FD_CLOEXEC);
        }
        ::execve(program.constData(), arguments, environmentPointers.data());
        ::_exit(0);
    }
    // The parent must close its own write end, or read would never report end of file after the
    // child exits.
    writeEnd.reset();

    const auto end = std::chrono::steady_clock::now() + deadline;
    QByteArray output;
    bool finished = false;
    char piece[4096];
    while (!finished) {
        // The remaining time is worked out afresh on each pass, so a child that trickles output
        // gains none: 149 s into a 150 s deadline, poll waits at most 1 s.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd waits[2] = {{readEnd.get(), POLLIN, 0}, {request.cancelFd, POLLIN, 0}};
        const int ready =
            ::poll(waits, request.cancelFd >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready <= 0) {
            continue;
        }
        // Tested before the pipe is read, so cancellation wins over waiting output; an error or
        // hang-up on this descriptor counts too.
        if (request.cancelFd >= 0 && waits[1].revents != 0) {
            break;
        }
        const ssize_t length = ::read(readEnd.get(), piece, sizeof piece);
        if (length < 0 && errno == EINTR) {
            continue;
        }
        // Length 0 is end of file, the one successful end. A read error or an answer that would
        // pass 16 MiB leaves finished false, so the child is killed below.
        if (length <= 0 || output.size() + length > kMaximumAnswer) {
            finished = length == 0;
            break;
        }
        output.append(piece, length);
    }
    if (!finished) {
        ::kill(child, SIGKILL);
    }
    // Reaping on both paths leaves no zombie; the exit status is ignored because the output alone
    // decides the result.
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return finished ? parseAnswer(output) : std::nullopt;
}
