#include "app/core/ApplicationEnvironment.h"

#include "app/core/desktop/UserBusAddress.h"
#include "framework/core/QFPaths.h"
#include "framework/platform/process/QFStartGroup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace {

const QByteArrayList kKeptNames = {
    // The display and the desktop session.
    "DISPLAY",
    "WAYLAND_DISPLAY",
    "XAUTHORITY",
    "XDG_RUNTIME_DIR",
    "XDG_SESSION_ID",
    "XDG_SESSION_TYPE",
    "XDG_SESSION_CLASS",
    "XDG_SEAT",
    "XDG_VTNR",
    "SESSION_MANAGER",
    "DBUS_SESSION_BUS_ADDRESS",
    // Qt's choice among its installed platform plug-ins (checked below), and the screen's scale.
    "QT_QPA_PLATFORM",
    "QT_SCALE_FACTOR",
    "QT_SCREEN_SCALE_FACTORS",
    "QT_FONT_DPI",
    // The user, the home and the XDG folders.
    "HOME",
    "USER",
    "LOGNAME",
    "XDG_CONFIG_HOME",
    "XDG_DATA_HOME",
    "XDG_CACHE_HOME",
    "XDG_STATE_HOME",
    "XDG_CONFIG_DIRS",
    "XDG_DATA_DIRS",
    // The locale and the time zone.
    "LANG",
    "LANGUAGE",
    "TZ",
    // The system's proxies.
    "http_proxy",
    "HTTP_PROXY",
    "https_proxy",
    "HTTPS_PROXY",
    "all_proxy",
    "ALL_PROXY",
    "no_proxy",
    "NO_PROXY",
};

// What only a development copy reads: the paths table's root and the certificates to trust
// (OpenSSL reads neither in a set-group-ID process).
const QByteArrayList kDevelopmentNames = {
    QFPaths::kRootVariable,
    "SSL_CERT_FILE",
    "SSL_CERT_DIR",
};

/// A folder of the real user's that nobody else may write in, holding no "bus" but the user's own
/// socket.
bool isUsersOwnRuntimeFolder(const QByteArray& folder) {
    struct stat status {};
    if (!folder.startsWith('/') || ::lstat(folder.constData(), &status) != 0 ||
        !S_ISDIR(status.st_mode) || status.st_uid != ::getuid() ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return false;
    }
    const QByteArray bus = folder + "/bus";
    struct stat busStatus {};
    return ::lstat(bus.constData(), &busStatus) != 0 || UserBusAddress::isUsersOwnSocket(bus);
}

bool isKept(const QByteArray& name, const QByteArray& value, bool setGroupIDStart) {
    if (name == "QT_QPA_PLATFORM") {
        return ApplicationEnvironment::kPlatforms.contains(value);
    }
    if (setGroupIDStart && name == "XDG_RUNTIME_DIR") {
        return isUsersOwnRuntimeFolder(value);
    }
    if (kDevelopmentNames.contains(name)) {
        return !setGroupIDStart;
    }
    return kKeptNames.contains(name) || name.startsWith("LC_");
}

} // namespace

const QByteArrayList ApplicationEnvironment::kPlatforms = {"xcb", "wayland", "offscreen"};

QByteArrayList ApplicationEnvironment::allowed(const QByteArrayList& environment,
                                               bool setGroupIDStart) {
    QByteArrayList kept;
    for (const QByteArray& entry : environment) {
        const qsizetype equals = entry.indexOf('=');
        if (equals > 0 && isKept(entry.left(equals), entry.mid(equals + 1), setGroupIDStart)) {
            kept.append(entry);
        }
    }
    kept.append(QByteArray("PATH=") + kPath);
    kept.append(QByteArray("QT_ENABLE_REGEXP_JIT=0"));
    return kept;
}

void ApplicationEnvironment::keepOnlyAllowed() {
    QByteArrayList current;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        current.append(QByteArray(*entry));
    }
    const QByteArrayList kept = allowed(current, QFStartGroup::isSecureStart());
    ::clearenv();
    for (const QByteArray& entry : kept) {
        const qsizetype equals = entry.indexOf('=');
        ::setenv(entry.left(equals).constData(), entry.mid(equals + 1).constData(), 1);
    }
}
