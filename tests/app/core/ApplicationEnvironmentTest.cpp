// What the application keeps of the environment it was started with, in a start of the user's
// own and in a set-group-ID one.
#include "app/core/ApplicationEnvironment.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

/// The value `allowed` gives `name`, or "(dropped)".
QByteArray keptValue(const QByteArrayList& allowed, const QByteArray& name) {
    for (const QByteArray& entry : allowed) {
        // The '=' is part of the prefix, so asking for QT_QPA_PLATFORM does not match an entry for
        // QT_QPA_PLATFORMTHEME.
        if (entry.startsWith(name + '=')) {
            return entry.mid(name.size() + 1);
        }
    }
    // A variable kept with an empty value gives an empty array, so this text tells a dropped
    // variable apart from an empty one.
    return "(dropped)";
}

TEST(ApplicationEnvironmentTest, KeepsWhatTheDesktopNeedsAndSetsItsOwn) {
    const QByteArrayList given = {
        "DISPLAY=:1",
        "HOME=/home/u",
        "LC_TIME=C",
        "PATH=/home/u/bin",
        "LD_PRELOAD=/home/u/planted.so",
        "QT_PLUGIN_PATH=/home/u/plugins",
        "QT_QPA_PLATFORM_PLUGIN_PATH=/home/u/plugins",
        "QT_QPA_PLATFORMTHEME=gtk3",
        "QT_STYLE_OVERRIDE=planted",
        "XDG_CURRENT_DESKTOP=GNOME",
        "GIO_EXTRA_MODULES=/home/u/gio",
        "GTK_MODULES=planted",
        "AT_SPI_BUS_ADDRESS=unixexec:path=/bin/sh",
        "QT_ENABLE_REGEXP_JIT=1",
        "NO_EQUALS_SIGN",
    };
    // None of these variables depends on how the program was started, so both kinds of start must
    // give the same result.
    for (const bool setGroupID : {false, true}) {
        const QByteArrayList allowed = ApplicationEnvironment::allowed(given, setGroupID);
        EXPECT_EQ(keptValue(allowed, "DISPLAY"), ":1");
        EXPECT_EQ(keptValue(allowed, "HOME"), "/home/u");
        EXPECT_EQ(keptValue(allowed, "LC_TIME"), "C");
        // The caller's PATH is replaced, not filtered: /home/u/bin must not survive in it.
        EXPECT_EQ(keptValue(allowed, "PATH"), ApplicationEnvironment::kPath);
        // Regular expressions run without code compiled into memory.
        EXPECT_EQ(keptValue(allowed, "QT_ENABLE_REGEXP_JIT"), "0");
        for (const char* name :
             {"LD_PRELOAD", "QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH", "QT_QPA_PLATFORMTHEME",
              "QT_STYLE_OVERRIDE", "XDG_CURRENT_DESKTOP", "GIO_EXTRA_MODULES", "GTK_MODULES",
              "AT_SPI_BUS_ADDRESS", "NO_EQUALS_SIGN"}) {
            EXPECT_EQ(keptValue(allowed, name), "(dropped)") << name;
        }
        // `keptValue` stops at the first match and would miss a second entry still carrying the
        // inherited "1", so the entries are counted as well.
        EXPECT_EQ(std::count_if(allowed.begin(), allowed.end(),
                                [](const QByteArray& entry) {
                                    return entry.startsWith("QT_ENABLE_REGEXP_JIT=");
                                }),
                  1);
    }
}

TEST(ApplicationEnvironmentTest, APlatformIsKeptOnlyByItsPlainName) {
    // The value is compared whole and with its case, so "XCB" is dropped, and so is a known name
    // followed by a colon and options. A plain name is not enough in itself: "vnc" and
    // "minimalegl" are dropped too.
    const struct {
        const char* value;
        bool kept;
    } cases[] = {
        {"xcb", true},
        {"wayland", true},
        {"offscreen", true},
        {"vnc:port=5987", false},
        {"offscreen:configfile=/home/u/screens.json", false},
        {"xcb:x", false},
        {"minimalegl", false},
        {"vnc", false},
        {"XCB", false},
        {"", false},
    };
    for (const auto& c : cases) {
        for (const bool setGroupID : {false, true}) {
            const QByteArrayList allowed = ApplicationEnvironment::allowed(
                {QByteArray("QT_QPA_PLATFORM=") + c.value}, setGroupID);
            // The empty value is expected to be dropped; had it been kept, `keptValue` would
            // return an empty array and the comparison would fail.
            EXPECT_EQ(keptValue(allowed, "QT_QPA_PLATFORM"), c.kept ? c.value : "(dropped)")
                << c.value;
        }
    }
}

// The paths table's root moves the helper's socket, the signing anchor and every other path;
// OpenSSL reads the certificate variables only without set-group-ID.
TEST(ApplicationEnvironmentTest, ASetGroupIDStartDropsWhatOnlyADevelopmentCopyReads) {
    const QByteArrayList given = {"PATHMOOR_ROOT=/home/u/root", "SSL_CERT_FILE=/home/u/ca.pem",
                                  "SSL_CERT_DIR=/home/u/certs"};
    for (const QByteArray& entry : given) {
        const QByteArray name = entry.left(entry.indexOf('='));
        // Outside a set-group-ID start the value must come through unchanged, which shows that the
        // drop below is due to the flag and not to the name.
        EXPECT_EQ(keptValue(ApplicationEnvironment::allowed(given, false), name),
                  entry.mid(name.size() + 1));
        EXPECT_EQ(keptValue(ApplicationEnvironment::allowed(given, true), name), "(dropped)");
    }
}

/// A socket bound at `path`, left there when the descriptor closes.
bool makeSocket(const QString& path) {
    // The path must be shorter than `sun_path`. The address starts zeroed, so the bytes after the
    // copied path end the string.
    const QByteArray bytes = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, bytes.constData(), static_cast<size_t>(bytes.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Binding is what creates the socket file. Nothing listens on it, as the test needs only a
    // file of that type at the path.
    const bool bound =
        fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

// GLib reaches the session bus of a set-group-ID start at XDG_RUNTIME_DIR/bus.
TEST(ApplicationEnvironmentTest, ASetGroupIDStartKeepsOnlyARuntimeFolderOfTheUsersOwn) {
    QTemporaryDir root;
    // The mode is set by a separate chmod because the umask applies when a folder is made: with a
    // umask of 022, a folder asked for as 0777 would come out as 0755 and no longer be open to
    // everyone.
    const auto folder = [&](const char* name, mode_t mode) {
        const QString path = root.filePath(QString::fromLatin1(name));
        QDir().mkpath(path);
        ::chmod(QFile::encodeName(path).constData(), mode);
        return path;
    };
    // Has no bus in it: a private folder is kept even when the socket is absent.
    const QString own = folder("own", 0700);
    const QString withBus = folder("with-bus", 0700);
    ASSERT_TRUE(makeSocket(withBus + QStringLiteral("/bus")));
    const QString withFileBus = folder("with-file-bus", 0700);
    // Opening for writing creates an empty regular file, so the name is right but the type is not
    // a socket.
    QFile(withFileBus + QStringLiteral("/bus")).open(QIODevice::WriteOnly);
    // The link leads to the very socket that is accepted in `withBus`, so only its being a link
    // can get this folder refused.
    const QString withLinkedBus = folder("with-linked-bus", 0700);
    ASSERT_TRUE(
        QFile::link(withBus + QStringLiteral("/bus"), withLinkedBus + QStringLiteral("/bus")));
    const QString shared = folder("shared", 0777);
    // Leads to `own`, which is accepted under its real path; the folder named must itself not be a
    // link.
    const QString linked = root.filePath(QStringLiteral("linked"));
    ASSERT_TRUE(QFile::link(own, linked));
    const struct {
        QString folder;
        bool kept;
    } cases[] = {
        {own, true},
        {withBus, true},
        {withFileBus, false},
        {withLinkedBus, false},
        {shared, false},
        {linked, false},
        {root.filePath(QStringLiteral("missing")), false},
        {QStringLiteral("relative/run"), false},
    };
    for (const auto& c : cases) {
        const QByteArray entry = "XDG_RUNTIME_DIR=" + QFile::encodeName(c.folder);
        EXPECT_EQ(keptValue(ApplicationEnvironment::allowed({entry}, true), "XDG_RUNTIME_DIR"),
                  c.kept ? QFile::encodeName(c.folder) : QByteArray("(dropped)"))
            << c.folder.toStdString();
        // Without set-group-ID the folder is not examined: even the missing and the relative one
        // pass through unchanged.
        EXPECT_EQ(keptValue(ApplicationEnvironment::allowed({entry}, false), "XDG_RUNTIME_DIR"),
                  QFile::encodeName(c.folder));
    }
    // Giving a folder to another user takes root, so this case runs only there.
    if (::geteuid() == 0) {
        // Another user's folder, however closed.
        const QString others = folder("others", 0700);
        // The mode stays 0700 as for `own`, so the owner is the only difference and must be what
        // gets the folder dropped.
        ASSERT_EQ(::chown(QFile::encodeName(others).constData(), 65534, 65534), 0);
        EXPECT_EQ(keptValue(ApplicationEnvironment::allowed(
                                {"XDG_RUNTIME_DIR=" + QFile::encodeName(others)}, true),
                            "XDG_RUNTIME_DIR"),
                  "(dropped)");
    }
}

} // namespace
