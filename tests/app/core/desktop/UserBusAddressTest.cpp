// Which session and accessibility bus addresses a set-group-ID start connects to.
#include "app/core/desktop/UserBusAddress.h"
#include "app/core/desktop/ApplicationSessionBus.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace {

// An address either yields exactly one absolute socket path or is refused whole. A guid may stand
// on either side of the path, but a repeated key, an unknown key or a second address after ";"
// refuses everything. Escapes are decoded, so "/tmp/a%2cb%3bc" reads as "/tmp/a,b;c"; incomplete
// ones, ones that are not hexadecimal and a zero byte are refused, as is a character that should
// have been escaped, like the space.
TEST(UserBusAddressTest, OnlyASingleUnixPathAddressNamesASocket) {
    const struct {
        const char* address;
        const char* path; // nullptr: refused
    } cases[] = {
        {"unix:path=/run/user/1000/bus", "/run/user/1000/bus"},
        {"unix:path=/tmp/a%2cb%3bc,guid=0123abcd", "/tmp/a,b;c"},
        {"unix:guid=0123abcd,path=/run/bus", "/run/bus"},
        {"unixexec:path=/bin/sh,argv1=-c", nullptr},
        {"tcp:host=127.0.0.1,port=4711", nullptr},
        {"nonce-tcp:host=127.0.0.1,port=4711", nullptr},
        {"unix:abstract=/tmp/dbus-x", nullptr},
        {"unix:tmpdir=/tmp", nullptr},
        {"unix:runtime=yes", nullptr},
        {"unix:path=/run/bus;unixexec:path=/bin/sh", nullptr},
        {"unix:path=/run/bus,path=/tmp/other", nullptr},
        {"unix:path=/run/bus,guid=1,guid=2", nullptr},
        {"unix:path=/run/bus,argv1=x", nullptr},
        {"unix:path=relative/bus", nullptr},
        {"unix:path=", nullptr},
        {"unix:path", nullptr},
        {"unix:path=/run/b us", nullptr},
        {"unix:path=/run/bus%00x", nullptr},
        {"unix:path=/run/bus%2", nullptr},
        {"unix:path=/run/bus%zz", nullptr},
        {"UNIX:path=/run/bus", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const std::optional<QByteArray> path =
            UserBusAddress::socketPath(QString::fromLatin1(c.address));
        if (c.path == nullptr) {
            EXPECT_FALSE(path) << c.address;
        } else {
            // Asserted, because the next line reads the optional's value.
            ASSERT_TRUE(path) << c.address;
            EXPECT_EQ(*path, QByteArray(c.path)) << c.address;
        }
    }
}

// A path of any bytes (a runtime folder may be named anything) makes one address of that path.
TEST(UserBusAddressTest, ThePathOfAnAddressItMakesIsReadBackWhole) {
    // The second path would read as two addresses if its ";" were left as it is. The third holds a
    // literal "%41", which would come back as "A" unless the percent sign is escaped too, and two
    // bytes outside ASCII.
    for (const QByteArray& path :
         {QByteArray("/run/user/1000/bus"), QByteArray("/tmp/a;unixexec:path=/bin/sh,argv1=/bus"),
          QByteArray("/tmp/x,guid=1/%41 b=c\xc3\xa9/bus")}) {
        const QString address = UserBusAddress::addressOf(path);
        // A bare ";" separates addresses in a D-Bus address list, so none may survive from the
        // path.
        EXPECT_FALSE(address.contains(QLatin1Char(';'))) << address.toStdString();
        const std::optional<QByteArray> read = UserBusAddress::socketPath(address);
        ASSERT_TRUE(read) << address.toStdString();
        EXPECT_EQ(*read, path);
    }
}

// Works with real sockets in a temporary folder, as ownership and file type can only be judged on
// disk.
class UserBusSocketTest : public ::testing::Test {
protected:
    /// A socket bound at `name` in the test's folder, left there when its descriptor closes.
    QString socket(const QString& name) {
        const QString path = m_folder.filePath(name);
        const QByteArray bytes = QFile::encodeName(path);
        // Zeroed, so the path copied in without its terminator still ends in a zero byte.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, bytes.constData(), static_cast<size_t>(bytes.size()));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Binding creates the file, and closing the descriptor does not remove it. Nobody listens
        // on it, which is enough here: the tests ask what the file is and never connect.
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd);
        return path;
    }
    // The environment belongs to the whole process, so what one test sets would otherwise reach
    // the next.
    void TearDown() override {
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        qunsetenv("XDG_RUNTIME_DIR");
    }
    QTemporaryDir m_folder;
};

TEST_F(UserBusSocketTest, OnlyASocketTheUserOwnsIsTheUsersOwn) {
    const QString own = socket(QStringLiteral("own"));
    EXPECT_TRUE(UserBusAddress::isUsersOwnSocket(QFile::encodeName(own)));
    EXPECT_TRUE(UserBusAddress::isUsersOwn(UserBusAddress::addressOf(QFile::encodeName(own))));
    const QString link = m_folder.filePath(QStringLiteral("link"));
    // The link leads to a socket that passes, yet it is refused: the path itself is judged and not
    // what it points to.
    ASSERT_TRUE(QFile::link(own, link));
    EXPECT_FALSE(UserBusAddress::isUsersOwnSocket(QFile::encodeName(link)));
    const QString file = m_folder.filePath(QStringLiteral("file"));
    // Opened only to create an ordinary file, which like the folder after it has the right owner
    // but the wrong type.
    QFile(file).open(QIODevice::WriteOnly);
    EXPECT_FALSE(UserBusAddress::isUsersOwnSocket(QFile::encodeName(file)));
    EXPECT_FALSE(UserBusAddress::isUsersOwnSocket(QFile::encodeName(m_folder.path())));
    // The path is good but the transport is not, so isUsersOwn has to refuse by the address before
    // ownership comes into it.
    EXPECT_FALSE(UserBusAddress::isUsersOwn(QStringLiteral("unixexec:path=") + own));
    // Only root can give a file away, so the case of another owner is left out in ordinary runs.
    if (::geteuid() == 0) {
        const QString others = socket(QStringLiteral("others"));
        ASSERT_EQ(::chown(QFile::encodeName(others).constData(), 65534, 65534), 0);
        EXPECT_FALSE(UserBusAddress::isUsersOwnSocket(QFile::encodeName(others)));
    }
}

// The address the environment gives is used as it is by a start of the user's own; a set-group-ID
// start falls back to the user's bus socket in the runtime folder, named so that no part of the
// folder's name reads as another address.
TEST_F(UserBusSocketTest, ASetGroupIDStartReachesOnlyTheUsersOwnSessionBus) {
    // A legal folder name that would turn into a second, program-starting address if it were
    // pasted into "unix:path=" unescaped.
    const QString runtime = m_folder.filePath(QStringLiteral("run;unixexec:path=,argv1="));
    ASSERT_TRUE(QDir().mkpath(runtime));
    const QString bus = socket(QStringLiteral("run;unixexec:path=,argv1=/bus"));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    const QString fallback = UserBusAddress::addressOf(QFile::encodeName(bus));
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unixexec:path=/bin/sh");
    // The argument tells whether this is a set-group-ID start. With false the variable is passed
    // on unchanged; with true the same value is refused and the socket in the runtime folder takes
    // its place.
    EXPECT_EQ(ApplicationSessionBus::address(false), QStringLiteral("unixexec:path=/bin/sh"));
    EXPECT_EQ(ApplicationSessionBus::address(true), fallback);
    const QString own = UserBusAddress::addressOf(QFile::encodeName(socket(QStringLiteral("own"))));
    // Shows that a set-group-ID start does not simply ignore the variable: an address of the
    // user's own socket wins over the fallback.
    qputenv("DBUS_SESSION_BUS_ADDRESS", own.toUtf8());
    EXPECT_EQ(ApplicationSessionBus::address(true), own);
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    // With no variable set, an ordinary start uses the runtime folder as well.
    EXPECT_EQ(ApplicationSessionBus::address(false), fallback);
    // With the socket gone there is nothing left to offer, and the answer is an empty address
    // instead of a path that does not exist.
    ASSERT_TRUE(QFile::remove(bus));
    EXPECT_EQ(ApplicationSessionBus::address(true), QString());
}

} // namespace
