/** @brief Which D-Bus addresses a set-group-ID start may connect to: a socket of the user's own. */
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

/// A D-Bus address chooses how libdbus reaches a bus: "unixexec:" starts the program it names,
/// "tcp:" and "nonce-tcp:" reach any host, "unix:abstract=" and "unix:tmpdir=" name sockets that
/// anyone may have made, and a list of addresses is tried in turn. The user chooses the addresses
/// the application reads (its environment, the a11y registry on the user's session bus), so a
/// set-group-ID start takes only one "unix:path=" address (a "guid" beside it allowed) of a
/// socket that the user owns: connecting to it starts nothing and reaches no other host.
///
/// Thread-safe: no state.
class UserBusAddress {
public:
    UserBusAddress() = delete;

    /// The socket path of `address` when it is a single "unix:path=" address, its escapes undone;
    /// none for anything else.
    static std::optional<QByteArray> socketPath(const QString& address);
    /// The "unix:path=" address of the socket at `path`, escaped so that no byte of the path reads
    /// as another key or another address.
    static QString addressOf(const QByteArray& path);
    /// Whether `path` is a socket (not a link to one) that this process's real user owns.
    static bool isUsersOwnSocket(const QByteArray& path);
    /// Whether `address` is a single "unix:path=" address of a socket of the user's own.
    static bool isUsersOwn(const QString& address);
};
