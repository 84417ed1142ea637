/*
 * Runs a function in a forked child that has given up root, and hands file trees over to nobody.
 * The child sends its bytes through a pipe and reports success by its exit status. The parent
 * reads until end of file or the deadline, then reaps the child, and accepts the bytes only when
 * the pipe ended in time and the status is 0.
 */
#include "tests/support/system/accounts/AsNobody.h"

#include <QDirIterator>
#include <QFile>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

// One write may take only part of the bytes, as when the answer is larger than the pipe has room
// for, so the loop goes on from where the last one stopped.
bool writeAll(int fd, const QByteArray& bytes) {
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t written = ::write(fd, bytes.constData() + done, bytes.size() - done);
        if (written <= 0) {
            return false;
        }
        done += written;
    }
    return true;
}

} // namespace

std::optional<QByteArray> runAsNobody(const std::function<QByteArray()>& work,
                                      std::chrono::milliseconds limit) {
    int pipeEnds[2];
    if (::geteuid() != 0 || ::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        return std::nullopt;
    }
    // The final setuid(0) must fail: success would mean root can be regained. The child leaves by
    // _exit, so the parent's exit handlers and buffered output do not run a second time.
    if (child == 0) {
        ::close(pipeEnds[0]);
        // Groups first: once the user is nobody, they can no longer be changed.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobodyGroup) != 0 ||
            ::setuid(kNobodyUser) != 0 || ::setuid(0) == 0) {
            ::_exit(1);
        }
        const bool written = writeAll(pipeEnds[1], work());
        ::_exit(written ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    QByteArray answer;
    // One deadline covers all the reads: with a limit of 30 s and 10 s used, the next poll waits
    // at most 20 s.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool ended = false;
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable = {pipeEnds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char buffer[4096];
        const ssize_t count = ::read(pipeEnds[0], buffer, sizeof buffer);
        if (count > 0) {
            answer.append(buffer, count);
        } else if (count == 0) {
            ended = true;
        } else if (errno != EINTR) {
            break;
        }
    }
    ::close(pipeEnds[0]);
    // A child that has not closed its end may still be running, and the wait below would block on
    // it, so it is killed first.
    if (!ended) {
        ::kill(child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Bytes from a child that failed midway are discarded. An empty answer with status 0 is still
    // an answer, not none.
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return answer;
}

bool giveToNobody(const QString& path) {
    bool given = ::lchown(QFile::encodeName(path).constData(), kNobodyUser, kNobodyGroup) == 0;
    QDirIterator below(path, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                       QDirIterator::Subdirectories);
    while (below.hasNext()) {
        // The lchown stands before `given`, so the remaining entries are still handed over after
        // one has failed.
        given =
            ::lchown(QFile::encodeName(below.next()).constData(), kNobodyUser, kNobodyGroup) == 0 &&
            given;
    }
    return given;
}
