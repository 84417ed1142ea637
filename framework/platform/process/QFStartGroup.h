/** @brief The group a set-group-ID program was started with, kept for connecting to the helper. */
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>

/// The installed application is set-group-ID to the client group, which the helper looks for in
/// the credentials the kernel takes at connect(). Held as the process's effective group for its
/// whole run, that group would also go to every file it creates and every program it starts (a
/// user's pre-connect script could then connect with it and exec the application). So `holdBack`
/// keeps it only as the saved group, and `connectCarryingGroup` takes it up for the calling
/// thread alone, for the one call (on Linux credentials belong to each thread; the raw system
/// call changes only the caller's, where the C library would change every thread's).
///
/// Thread contract: `holdBack` first thing in `main`, while the process has one thread; the
/// others from any thread after it.
class QFStartGroup {
public:
    QFStartGroup() = delete;

    /// When the effective group differs from the real one (a set-group-ID start), remembers it and
    /// sets the effective group to the real one, leaving it as the saved group.
    static void holdBack();
    /// The group held back, if the program was started with one.
    static std::optional<gid_t> group();
    /// Whether the kernel started this program with rights its starter lacks (AT_SECURE: here a
    /// set-group-ID start). The loader, the C library, libdbus and GLib then ignore the variables
    /// that would choose code or files for them, and so must the program itself.
    static bool isSecureStart();
    /// connect(2), with the held-back group as the calling thread's effective group for the call
    /// when there is one; errno as connect leaves it.
    static int connectCarryingGroup(int fd, const sockaddr* address, socklen_t length);
};
