#include "helper/tasks/QFInteractiveTask.h"

#include "framework/core/QFLog.h"
#include "framework/core/threads/QFThreadEnd.h"
#include "framework/platform/process/QFChildProcess.h"

#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <exception>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace {

const QString kSubsystem = QStringLiteral("task");
constexpr qsizetype kReadChunk = 16'384;
// Below this a piece could not hold one whole UTF-8 sequence.
constexpr qint64 kMinimumSize = 4;

/// The length of the longest prefix of `bytes` that does not end inside a UTF-8 sequence, so a
/// long line cut into pieces never splits a character. Falls back to everything when no such
/// prefix is left (malformed text is decoded with replacements anyway).
qsizetype utf8Boundary(const QByteArray& bytes) {
    const qsizetype size = bytes.size();
    for (qsizetype back = 1; back <= std::min<qsizetype>(3, size); ++back) {
        const auto byte = static_cast<unsigned char>(bytes[size - back]);
        if ((byte & 0xC0) == 0x80) {
            continue; // continuation byte: the sequence starts further back
        }
        const qsizetype sequence = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        const qsizetype cut = sequence > back ? size - back : size;
        return cut > 0 ? cut : size;
    }
    return size;
}

bool setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

} // namespace

std::shared_ptr<QFInteractiveTask>
QFInteractiveTask::create(const QString& command, const QStringList& arguments,
                          const std::optional<QMap<QString, QString>>& environment,
                          const QString& workingDirectory) {
    return std::make_shared<QFInteractiveTask>(Tag{}, command, arguments, environment,
                                               workingDirectory);
}

QFInteractiveTask::QFInteractiveTask(Tag, QString command, QStringList arguments,
                                     std::optional<QMap<QString, QString>> environment,
                                     QString workingDirectory)
    : m_command(std::move(command)), m_arguments(std::move(arguments)),
      m_workingDirectory(std::move(workingDirectory)), m_environment(std::move(environment)) {}

QFInteractiveTask::~QFInteractiveTask() {
    std::thread thread;
    {
        std::scoped_lock lock(m_processLock);
        thread = std::move(m_taskThread);
    }
    // The thread holds the task until its last step, so it has finished or is finishing here;
    // when it dropped the last reference itself, this destructor runs on it.
    joinOrDetach(thread);
}

void QFInteractiveTask::startTask() {
    std::scoped_lock lock(m_processLock);
    if (m_taskThread.joinable()) {
        return;
    }
    m_taskThread = std::thread([self = shared_from_this()] { self->taskThread(); });
}

void QFInteractiveTask::terminateTask() {
    std::chrono::seconds gracePeriod;
    {
        std::scoped_lock lock(m_propertiesLock);
        gracePeriod = m_timing.gracePeriod;
    }
    terminateTaskWithTimeout(static_cast<std::uint64_t>(std::max<qint64>(0, gracePeriod.count())));
}

void QFInteractiveTask::terminateTaskWithTimeout(std::uint64_t timeout) {
    std::chrono::milliseconds passInterval;
    {
        std::scoped_lock lock(m_propertiesLock);
        passInterval = m_timing.passInterval;
    }
    m_startStopQueue.async([self = shared_from_this(), timeout, passInterval] {
        self->m_shouldTerminate.store(true);
        const std::shared_ptr<QFChildProcess> process = self->process();
        if (!process || !process->isRunning() || self->m_terminating.exchange(true)) {
            return;
        }
        process->signal(SIGTERM);
        std::thread([self, timeout, passInterval] {
            self->killCountdown(timeout, passInterval);
        }).detach();
    });
}

void QFInteractiveTask::killCountdown(std::uint64_t timeout,
                                      std::chrono::milliseconds passInterval) {
    const std::shared_ptr<QFChildProcess> process = this->process();
    for (std::uint64_t pass = 0; process->isRunning(); ++pass) {
        if (pass > timeout) {
            QFLog::notice(kSubsystem, QStringLiteral("%1 (pid %2) ignored the termination signal; "
                                                     "killing it")
                                          .arg(m_command)
                                          .arg(process->pid()));
            process->signal(SIGKILL);
            return;
        }
        // Waits one pass, or less when the program ends meanwhile.
        pollfd entry{process->pidDescriptor(), POLLIN, 0};
        ::poll(&entry, 1, static_cast<int>(passInterval.count()));
    }
}

bool QFInteractiveTask::writeString(const QString& text) {
    std::shared_ptr<QFChildProcess> process;
    std::shared_ptr<QFFileDescriptor> input;
    {
        std::scoped_lock lock(m_processLock);
        process = m_task;
        input = m_inputPipe;
    }
    if (!process || !input || !input->isValid() || !process->isRunning()) {
        return false;
    }
    const QByteArray bytes = text.toUtf8();

    // A program that closed its input makes the write raise SIGPIPE, which would end the helper.
    // It is blocked here and, when this write raised it, taken back before it is unblocked.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    bool written = true;
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t result = ::write(input->get(), bytes.constData() + done,
                                       static_cast<size_t>(bytes.size() - done));
        if (result >= 0) {
            done += result;
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EPIPE && !sigismember(&previous, SIGPIPE)) {
            const timespec noWait{};
            ::sigtimedwait(&pipeSignal, nullptr, &noWait);
        }
        written = false;
        break;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written;
}

void QFInteractiveTask::setDelegate(std::weak_ptr<QFInteractiveTaskDelegate> delegate) {
    std::scoped_lock lock(m_propertiesLock);
    m_delegate = std::move(delegate);
}

std::shared_ptr<QFInteractiveTaskDelegate> QFInteractiveTask::delegate() const {
    std::scoped_lock lock(m_propertiesLock);
    return m_delegate.lock();
}

void QFInteractiveTask::setReference(std::any reference) {
    std::scoped_lock lock(m_propertiesLock);
    m_reference = std::move(reference);
}

std::any QFInteractiveTask::reference() const {
    std::scoped_lock lock(m_propertiesLock);
    return m_reference;
}

void QFInteractiveTask::setEnvironment(std::optional<QMap<QString, QString>> environment) {
    std::scoped_lock lock(m_propertiesLock);
    m_environment = std::move(environment);
}

void QFInteractiveTask::setAccount(std::optional<QFChildProcess::Account> account) {
    std::scoped_lock lock(m_propertiesLock);
    m_account = account;
}

std::optional<QMap<QString, QString>> QFInteractiveTask::environment() const {
    std::scoped_lock lock(m_propertiesLock);
    return m_environment;
}

void QFInteractiveTask::setTerminationTiming(TerminationTiming timing) {
    std::scoped_lock lock(m_propertiesLock);
    m_timing = timing;
}

pid_t QFInteractiveTask::processIdentifier() const {
    std::scoped_lock lock(m_processLock);
    return m_task ? m_task->pid() : 0;
}

std::shared_ptr<QFChildProcess> QFInteractiveTask::process() const {
    std::scoped_lock lock(m_processLock);
    return m_task;
}

void QFInteractiveTask::taskThread() {
    try {
        // The start step runs on the start/stop queue, so a termination requested before it is
        // seen by it and one requested after it finds the process.
        std::promise<bool> started;
        std::future<bool> result = started.get_future();
        m_startStopQueue.async([this, &started] {
            // A start that throws is a failed start: the delegate still hears of the end.
            bool ok = false;
            try {
                ok = startStep();
            } catch (const std::exception& error) {
                QFLog::error(kSubsystem, m_command + QStringLiteral(": start failed: ") +
                                             QString::fromUtf8(error.what()));
            } catch (...) {
                QFLog::error(kSubsystem, m_command + QStringLiteral(": start failed"));
            }
            started.set_value(ok);
        });
        if (!result.get()) {
            m_terminationStatus.store(-1);
            finishStreams();
            taskTerminated();
            return;
        }
        runLoop();
        // Output still held comes after the end was reported: the last, unterminated pieces.
        appendAndProcessData({}, *m_outputBuffer, true);
        appendAndProcessData({}, *m_errorBuffer, true);
        finishStreams();
    } catch (const std::exception& error) {
        QFLog::error(kSubsystem, m_command + QStringLiteral(": task thread failed: ") +
                                     QString::fromUtf8(error.what()));
    } catch (...) {
        QFLog::error(kSubsystem, m_command + QStringLiteral(": task thread failed"));
    }
}

bool QFInteractiveTask::startStep() {
    if (m_shouldTerminate.load()) {
        return false;
    }
    if (!m_workingDirectory.isEmpty() && !QFileInfo(m_workingDirectory).isDir()) {
        QFLog::warning(kSubsystem, m_command + QStringLiteral(": working folder ") +
                                       m_workingDirectory + QStringLiteral(" is not a folder"));
        return false;
    }
    QFResult<QFChildProcess::Pipe> output = QFChildProcess::makePipe();
    QFResult<QFChildProcess::Pipe> error = QFChildProcess::makePipe();
    QFResult<QFChildProcess::Pipe> input = QFChildProcess::makePipe();
    for (const auto* pipe : {&output, &error, &input}) {
        if (!pipe->ok()) {
            QFLog::warning(kSubsystem, m_command + QStringLiteral(": ") + pipe->error().message);
            return false;
        }
    }
    QFChildProcess::Spec spec;
    spec.program = m_command;
    spec.arguments = m_arguments;
    spec.environment = environment();
    spec.workingDirectory = m_workingDirectory;
    spec.standardInput = input.value().readEnd.get();
    spec.standardOutput = output.value().writeEnd.get();
    spec.standardError = error.value().writeEnd.get();
    {
        std::scoped_lock lock(m_propertiesLock);
        spec.account = m_account;
    }
    QFResult<std::unique_ptr<QFChildProcess>> spawned = QFChildProcess::spawn(spec);
    if (!spawned) {
        QFLog::warning(kSubsystem, spawned.error().message);
        return false;
    }
    // Our copies of the child's ends close when the pipes go out of scope, so that the end of
    // the program's output is seen as the end of the stream.
    m_outputReadEnd = std::move(std::move(output).value().readEnd);
    m_errorReadEnd = std::move(std::move(error).value().readEnd);
    setNonBlocking(m_outputReadEnd.get());
    setNonBlocking(m_errorReadEnd.get());
    std::scoped_lock lock(m_processLock);
    m_task = std::shared_ptr<QFChildProcess>(std::move(spawned).value());
    m_inputPipe = std::make_shared<QFFileDescriptor>(std::move(std::move(input).value().writeEnd));
    return true;
}

void QFInteractiveTask::runLoop() {
    const std::shared_ptr<QFChildProcess> task = process();
    // Reads one chunk; false once the stream has nothing more now (empty, ended or failed).
    // An ended stream is closed, so it is no longer polled and never spins.
    const auto readChunk = [this](QFFileDescriptor& stream, bool isError) {
        char chunk[kReadChunk];
        const ssize_t count = ::read(stream.get(), chunk, sizeof chunk);
        if (count > 0) {
            const QByteArray data(chunk, count);
            isError ? receivedError(data) : receivedData(data);
            return true;
        }
        if (count < 0 && errno == EINTR) {
            return true;
        }
        if (count < 0 && errno == EAGAIN) {
            return false;
        }
        stream.reset();
        return false;
    };

    while (!m_terminated.load()) {
        pollfd entries[3];
        nfds_t count = 0;
        int outputIndex = -1;
        int errorIndex = -1;
        if (m_outputReadEnd.isValid()) {
            outputIndex = static_cast<int>(count);
            entries[count++] = pollfd{m_outputReadEnd.get(), POLLIN, 0};
        }
        if (m_errorReadEnd.isValid()) {
            errorIndex = static_cast<int>(count);
            entries[count++] = pollfd{m_errorReadEnd.get(), POLLIN, 0};
        }
        const nfds_t processIndex = count;
        entries[count++] = pollfd{task->pidDescriptor(), POLLIN, 0};
        if (::poll(entries, count, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            QFLog::error(kSubsystem, QFError::fromErrno(errno, QStringLiteral("poll")).message);
            break;
        }
        if (outputIndex >= 0 && entries[outputIndex].revents != 0) {
            readChunk(m_outputReadEnd, false);
        }
        if (errorIndex >= 0 && entries[errorIndex].revents != 0) {
            readChunk(m_errorReadEnd, true);
        }
        if (entries[processIndex].revents != 0) {
            // What the program wrote before it ended is in the pipes already: take all of it
            // before the end is reported. A descendant that keeps a pipe open does not hold
            // the end back (the reads do not block).
            while (m_outputReadEnd.isValid() && readChunk(m_outputReadEnd, false)) {
            }
            while (m_errorReadEnd.isValid() && readChunk(m_errorReadEnd, true)) {
            }
            m_terminationStatus.store(task->waitForExit());
            taskTerminated();
            break; // the program is gone; nothing is left to wait for
        }
    }
}

void QFInteractiveTask::finishStreams() {
    m_outputReadEnd.reset();
    m_errorReadEnd.reset();
    std::scoped_lock lock(m_processLock);
    // A writer still holding the descriptor closes it when it is done.
    m_inputPipe.reset();
}

void QFInteractiveTask::receivedData(const QByteArray& chunk) {
    appendAndProcessData(chunk, *m_outputBuffer, false);
}

void QFInteractiveTask::receivedError(const QByteArray& chunk) {
    appendAndProcessData(chunk, *m_errorBuffer, false);
}

void QFInteractiveTask::appendAndProcessData(const QByteArray& data, QFBuffer& forBuffer,
                                             bool includedUnterminated) {
    if (forBuffer.size() < kMinimumSize) {
        // A buffer that cannot hold one character (its storage failed) is passed by.
        if (!data.isEmpty()) {
            deliverOutput(data);
        }
        return;
    }
    qsizetype taken = 0;
    while (true) {
        // Only what fits is taken; the rest follows once lines or a full piece have left.
        const qsizetype take =
            std::min<qsizetype>(forBuffer.availableLength(), data.size() - taken);
        if (take > 0) {
            forBuffer.writeRawData(data.constData() + taken, take);
            taken += take;
        }
        for (qint64 end = forBuffer.readDataLengthTerminatedBy('\n'); end >= 0;
             end = forBuffer.readDataLengthTerminatedBy('\n')) {
            deliverOutput(forBuffer.readRawData(end + 1));
        }
        if (forBuffer.availableLength() == 0) {
            const QByteArray held = forBuffer.rawData();
            deliverOutput(forBuffer.readRawData(utf8Boundary(held)));
        }
        if (taken >= data.size()) {
            break;
        }
    }
    if (includedUnterminated && forBuffer.length() > 0) {
        deliverOutput(forBuffer.readRawData(forBuffer.length()));
    }
}

void QFInteractiveTask::deliverOutput(const QByteArray& bytes) {
    const std::shared_ptr<QFInteractiveTaskDelegate> receiver = delegate();
    if (!receiver) {
        return;
    }
    receiver->interactiveTaskOutput(decodeOutput(bytes), shared_from_this());
}

QString QFInteractiveTask::decodeOutput(const QByteArray& bytes) {
    QString text = QString::fromUtf8(bytes);
    text.replace(QChar(u'\0'), QChar(QChar::ReplacementCharacter));
    return text;
}

void QFInteractiveTask::taskTerminated() {
    m_terminated.store(true);
    if (const std::shared_ptr<QFInteractiveTaskDelegate> receiver = delegate()) {
        receiver->interactiveTaskTerminated(shared_from_this());
    }
}
