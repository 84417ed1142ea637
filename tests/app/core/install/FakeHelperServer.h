/** @brief A stand-in helper on the command channel's socket that answers as a test tells it. */
#pragma once

#include "framework/core/QFFileDescriptor.h"
#include "framework/ipc/QFTolvaneIPCConnection.h"
#include "framework/ipc/QFTolvaneIPCDelegate.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

/// Listens on `socketPath` and serves every channel through `answer` (nothing means
/// {"status": "OK"}); "ping" is answered by the channel's default. Records every command in
/// order. `holdForever` makes the answer to a command block until the server ends, the way a
/// helper that never replies does.
///
/// Thread contract: construct, configure and destroy on the test's thread; the channels call the
/// delegate on their own threads.
class FakeHelperServer : public QFTolvaneIPCDelegate,
                         public std::enable_shared_from_this<FakeHelperServer> {
    // Being private, it keeps construction to listen(), although make_shared needs the constructor
    // itself to be public.
    struct Tag {};

public:
    using Answer = std::function<std::optional<QVariantMap>(const QString& command)>;

    // start() runs after make_shared because weak_from_this() yields nothing until a shared_ptr
    // owns the object.
    static std::shared_ptr<FakeHelperServer> listen(const QString& socketPath, Answer answer) {
        auto server = std::make_shared<FakeHelperServer>(Tag{}, std::move(answer));
        server->start(socketPath);
        return server;
    }
    FakeHelperServer(Tag, Answer answer) : m_answer(std::move(answer)) {}
    // Stopping again after an explicit stop() does no harm: the thread is no longer joinable and
    // the channel list is empty.
    ~FakeHelperServer() override { stop(); }

    QStringList commands() const {
        const std::scoped_lock lock(m_lock);
        return m_commands;
    }
    // Holds one command at a time; a later call replaces the earlier. It has to be set before the
    // command arrives, since processCommand compares on arrival.
    void holdForever(const QString& command) {
        const std::scoped_lock lock(m_lock);
        m_held = command;
    }
    /// Ends listening and every channel; held answers return.
    void stop() {
        {
            // Set under the lock so that a held answer cannot check the flag, miss the
            // notification and then sleep on.
            const std::scoped_lock lock(m_lock);
            m_stopping = true;
        }
        m_released.notify_all();
        if (m_wake.isValid()) {
            // An eventfd takes an eight-byte count. Nobody reads it back, so the descriptor stays
            // readable and the acceptor sees it whenever it polls next.
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t woken = ::write(m_wake.get(), &one, sizeof one);
        }
        if (m_acceptor.joinable()) {
            // Joined before the channels are collected, because the acceptor could otherwise add
            // one after the swap.
            m_acceptor.join();
        }
        std::vector<std::shared_ptr<QFTolvaneIPCConnection>> channels;
        {
            const std::scoped_lock lock(m_lock);
            // Taken out under the lock but disconnected outside it: a channel's thread may be in
            // processCommand, which needs m_lock.
            channels.swap(m_channels);
        }
        for (const auto& channel : channels) {
            channel->disconnect();
        }
        // Closing a Unix socket leaves its file behind, so it is removed by hand.
        QFile::remove(m_socketPath);
    }

    bool validateCommand(const QVariant&, const QVariant&) override { return true; }
    // Records the command before holding or answering it, so commands() also shows one that never
    // got its reply. "ping" does not reach m_answer, whatever the test's function would say.
    std::optional<QVariantMap>
    processCommand(const QString& command, const QVariantMap&,
                   const std::shared_ptr<QFTolvaneIPCConnection>&) override {
        std::unique_lock lock(m_lock);
        m_commands.append(command);
        if (command == m_held) {
            // The wait gives up the lock, so other channels can still record commands and the test
            // can read them.
            m_released.wait(lock, [this] { return m_stopping; });
            return std::nullopt;
        }
        // The test's answer runs unlocked; it may take its time or call commands() without
        // blocking itself.
        lock.unlock();
        return command == QStringLiteral("ping") ? std::nullopt : m_answer(command);
    }
    void clientConnected(const std::shared_ptr<QFTolvaneIPCConnection>&) override {}
    void clientDisconnected(const std::shared_ptr<QFTolvaneIPCConnection>&) override {}

private:
    void start(const QString& socketPath) {
        m_socketPath = socketPath;
        QDir().mkpath(QFileInfo(socketPath).absolutePath());
        // bind() fails on a path that already exists, so a leftover socket file has to go first.
        QFile::remove(socketPath);
        m_listener = QFFileDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Zeroed, so the path copied below stays terminated. On Linux sun_path has 108 bytes,
        // which leaves 107 for the path.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(socketPath);
        ::strncpy(address.sun_path, path.constData(), sizeof address.sun_path - 1);
        // On failure no thread is started and m_wake stays invalid; stop() checks for both.
        if (::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener.get(), 16) != 0) {
            return;
        }
        m_wake = QFFileDescriptor(::eventfd(0, EFD_CLOEXEC));
        // The channels get a weak pointer as their delegate. A strong one held by the thread would
        // keep the destructor, and with it stop(), from running. Using this in the thread is sound
        // because stop() joins it.
        const std::weak_ptr<FakeHelperServer> self = weak_from_this();
        m_acceptor = std::thread([this, self] { acceptLoop(self); });
    }
    void acceptLoop(const std::weak_ptr<FakeHelperServer>& self) {
        for (;;) {
            pollfd fds[] = {{m_listener.get(), POLLIN, 0}, {m_wake.get(), POLLIN, 0}};
            // The wake is looked at before the listener, so stopping wins over a client that
            // arrives at the same moment.
            if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) {
                return;
            }
            QFFileDescriptor client(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            // A client may have gone between poll and accept; the loop then waits for the next.
            if (!client.isValid()) {
                continue;
            }
            auto channel =
                QFTolvaneIPCConnection::ipcConnectionWithConnection(std::move(client), self);
            const std::scoped_lock lock(m_lock);
            m_channels.push_back(std::move(channel));
        }
    }

    const Answer m_answer;
    QString m_socketPath;
    QFFileDescriptor m_listener;
    QFFileDescriptor m_wake;
    std::thread m_acceptor;
    mutable std::mutex m_lock; // guards m_commands, m_held, m_stopping, m_channels
    std::condition_variable m_released;
    QStringList m_commands;
    QString m_held;
    bool m_stopping = false;
    std::vector<std::shared_ptr<QFTolvaneIPCConnection>> m_channels;
};
