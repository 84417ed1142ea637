#include "app/core/ApplicationEnvironment.h"

#include "framework/core/QFPaths.h"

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
    // Qt's choice among its installed platform plug-ins, and the screen's scale.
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
    // The system's proxies, and the certificates to trust (read only without set-group-ID).
    "http_proxy",
    "HTTP_PROXY",
    "https_proxy",
    "HTTPS_PROXY",
    "all_proxy",
    "ALL_PROXY",
    "no_proxy",
    "NO_PROXY",
    "SSL_CERT_FILE",
    "SSL_CERT_DIR",
};

bool isKept(const QByteArray& name) {
    return kKeptNames.contains(name) || name.startsWith("LC_") || name == QFPaths::kRootVariable;
}

} // namespace

QByteArrayList ApplicationEnvironment::allowed(const QByteArrayList& environment) {
    QByteArrayList kept;
    for (const QByteArray& entry : environment) {
        const qsizetype equals = entry.indexOf('=');
        if (equals > 0 && isKept(entry.left(equals))) {
            kept.append(entry);
        }
    }
    kept.append(QByteArray("PATH=") + kPath);
    return kept;
}

void ApplicationEnvironment::keepOnlyAllowed() {
    QByteArrayList current;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        current.append(QByteArray(*entry));
    }
    const QByteArrayList kept = allowed(current);
    ::clearenv();
    for (const QByteArray& entry : kept) {
        const qsizetype equals = entry.indexOf('=');
        ::setenv(entry.left(equals).constData(), entry.mid(equals + 1).constData(), 1);
    }
}
