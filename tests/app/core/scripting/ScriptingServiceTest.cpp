// The scripting commands and elements on a private session bus, driven by gdbus as a script
// would, against a manager loaded from a data folder of the test's own.
#include "app/core/scripting/ScriptingService.h"
#include "app/core/connections/VPNConnectionManager.h"
#include "app/core/connections/VPNGUIConnection.h"
#include "framework/config/preferences/QFPreferences.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/system/bus/PrivateSystemBus.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace std::chrono_literals;

// Runs the scripting service inside the test's own process and calls it from outside through gdbus
// child processes. Each test writes its profiles first, then starts the service, then sends its
// calls. The service answers on the test's thread, so waiting must keep serving events or no call
// would get its reply. Which connection a command reached is read from mark files, counted before
// and after where several commands run in a row. A reply pairs gdbus's exit code, or -1 after a
// crash, with its trimmed output, error text included.
struct GdbusReply {
    int exitCode = -1;
    QString output;
};

class ScriptingServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PrivateSystemBus::available() ||
            !QFileInfo::exists(QStringLiteral("/usr/bin/gdbus"))) {
            GTEST_SKIP() << "needs dbus-daemon and gdbus";
        }
        m_bus = std::make_unique<PrivateSystemBus>(PrivateSystemBus::Kind::Session);
        ASSERT_TRUE(m_bus->started());
        // Both variables must be in place before startService obtains the manager, so that the
        // profiles come from the temporary folder.
        qputenv("XDG_DATA_HOME", m_root.file(QStringLiteral("data")).toUtf8());
        qputenv("XDG_CONFIG_HOME", m_root.file(QStringLiteral("config")).toUtf8());
        QFPreferences::resetSharedPreferences();
        m_profiles = m_root.file(QStringLiteral("data/TolvaneVPP/OstrelleSSL"));
        m_marks = m_root.file(QStringLiteral("marks"));
        // The shell's `>>` creates a missing file but not a missing directory, so without this
        // folder the scripts could leave no mark.
        QDir().mkpath(m_marks);
    }
    // The service was given both the manager and the bus connection, so it goes first.
    // disconnectFromBus gives up Qt's named reference, and the connection closes once no copy of
    // it is left. The bus daemon itself lives on until the fixture is destroyed.
    void TearDown() override {
        expectConnectionThreadsEnded();
        m_service.reset();
        m_manager.reset();
        QDBusConnection::disconnectFromBus(m_connectionName);
        QFPreferences::resetSharedPreferences();
        qunsetenv("XDG_DATA_HOME");
        qunsetenv("XDG_CONFIG_HOME");
    }

    /// A profile whose pre-connect script leaves the mark "<id>" and stops the attempt: it
    /// shows which connection a command reached without a helper.
    void writeProfile(const QString& id, const QString& name) {
        const QString folder = m_profiles + QLatin1Char('/') + id;
        QDir().mkpath(folder);
        QFile script(folder + QStringLiteral("/mark.sh"));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        // The bare `echo` appends one newline per run, so the number of lines in the mark file is
        // the number of attempts. Repeated runs add up instead of overwriting each other.
        script.write(
            QStringLiteral("echo >> '%1/%2'\necho TolvaneNoConnect\n").arg(m_marks, id).toUtf8());
        script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
        QFile file(folder + QStringLiteral("/config.conf"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The id becomes part of the host name, so id 2 gives `vpn2.test`. The ServerAddress check
        // relies on this. Both files are flushed and closed when the function returns, before
        // startService can read them.
        file.write(QStringLiteral("#tolvane name %1\n#tolvane preconnectscript mark.sh\n"
                                  "remote vpn%2.test\n")
                       .arg(name, id)
                       .toUtf8());
    }
    // Call this after the last writeProfile, since the tests expect the profiles to be in the
    // manager's list from the start.
    void startService() {
        m_manager = VPNConnectionManager::manager();
        // A connection of its own name and address is used because QDBusConnection::sessionBus()
        // is shared by the whole process and would stay tied to the bus of an earlier test.
        const QDBusConnection bus =
            QDBusConnection::connectToBus(m_bus->address(), m_connectionName);
        ASSERT_TRUE(bus.isConnected());
        m_service = std::make_unique<ScriptingService>(m_manager, bus);
        const QFStatus started = m_service->start();
        ASSERT_TRUE(started.ok()) << started.error().message.toStdString();
    }
    /// Runs gdbus against the private bus while this thread serves the bus's calls.
    GdbusReply gdbus(const QStringList& arguments) {
        QProcess process;
        // gdbus writes errors to standard error; merging the channels puts them into the output
        // that failed checks print.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("/usr/bin/gdbus"),
                      QStringList{QStringLiteral("call"), QStringLiteral("--address"),
                                  m_bus->address(), QStringLiteral("--dest"),
                                  QString::fromLatin1(ScriptingService::kServiceName)} +
                          arguments);
        // A blocking waitForFinished would stall the test: gdbus waits for a reply that this very
        // thread has to give, and it can give it only while its events are served.
        eventuallyServingEvents([&] { return process.state() == QProcess::NotRunning; }, 10s);
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                QString::fromUtf8(process.readAll()).trimmed()};
    }
    // gdbus reads each argument as GVariant text and falls back to a plain string when that does
    // not parse, so a name such as `Office` can be passed without quotes.
    GdbusReply call(const QString& method, const QStringList& arguments = {}) {
        return gdbus(
            QStringList{QStringLiteral("--object-path"),
                        QString::fromLatin1(ScriptingService::kApplicationPath),
                        QStringLiteral("--method"),
                        QStringLiteral("com.ostrelle.OstrellePathmoor.Application.") + method} +
            arguments);
    }
    // Only the output is returned, so an error's text would come back like a value. Where failure
    // itself is the point, call gdbus() and look at the exit code.
    QString property(const QString& id, const QString& name) {
        return gdbus({QStringLiteral("--object-path"), ScriptingService::elementPath(id),
                      QStringLiteral("--method"),
                      QStringLiteral("org.freedesktop.DBus.Properties.Get"),
                      QStringLiteral("com.ostrelle.OstrellePathmoor.Connection"), name})
            .output;
    }
    int marks(const QString& id) const {
        // A file that cannot be opened counts as 0, which is the normal case for a connection
        // whose script has not run yet.
        QFile file(m_marks + QLatin1Char('/') + id);
        return file.open(QIODevice::ReadOnly) ? int(file.readAll().count('\n')) : 0;
    }
    /// Waits until the attempts the commands started have ended (each stops at its script).
    bool allDisconnected() {
        // This is also true before an attempt has begun, so callers expecting one wait for its
        // mark first.
        return eventuallyServingEvents([&] {
            const auto connections = m_manager->connections();
            return std::none_of(connections.cbegin(), connections.cend(),
                                [](const auto& connection) { return connection->isActive(); });
        });
    }

    TemporaryRoot m_root;
    std::unique_ptr<PrivateSystemBus> m_bus;
    // Connecting and disconnecting must use the same name, or TearDown would leave the connection
    // registered with Qt.
    const QString m_connectionName = QStringLiteral("scripting-test");
    QString m_profiles;
    QString m_marks;
    std::shared_ptr<VPNConnectionManager> m_manager;
    std::unique_ptr<ScriptingService> m_service;
};

TEST_F(ScriptingServiceTest, CommandsByNameReachTheFirstConnectionOfThatName) {
    writeProfile(QStringLiteral("1"), QStringLiteral("Office"));
    writeProfile(QStringLiteral("2"), QStringLiteral("Office"));
    writeProfile(QStringLiteral("3"), QStringLiteral("Lab"));
    startService();
    // Two profiles share the name, and the manager's order decides which is first. Asking it
    // avoids building an assumption about that order into the table.
    const QString first = m_manager->getIdForConnection(
        *m_manager->getConnectionByDisplayName(QStringLiteral("Office")));

    // The rows run in order against one service, so each must leave the connections disconnected
    // for the next. An empty markedIds means that no script may have run.
    struct Case {
        const char* name;
        const char* method;
        QStringList arguments;
        QStringList markedIds;
    } const cases[] = {
        {"a name no connection has: nothing, and no error",
         "Connect",
         {QStringLiteral("Nobody")},
         {}},
        {"the name is matched exactly", "Connect", {QStringLiteral("office")}, {}},
        {"the first of two of that name", "Connect", {QStringLiteral("Office")}, {first}},
        {"disconnect of a disconnected one does nothing",
         "Disconnect",
         {QStringLiteral("Lab")},
         {}},
        {"connect all reaches every disconnected one",
         "ConnectAll",
         {},
         {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")}},
        {"disconnect all leaves disconnected ones alone", "DisconnectAll", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Marks pile up over the rows, so only the difference counts. The first `Office` goes from
        // 0 to 1 in the third row and from 1 to 2 under ConnectAll, which is one new mark each
        // time.
        QHash<QString, int> before;
        for (const QString& id : {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")}) {
            before.insert(id, marks(id));
        }
        const GdbusReply reply = call(QString::fromLatin1(c.method), c.arguments);
        EXPECT_EQ(reply.exitCode, 0) << reply.output.toStdString();
        EXPECT_EQ(reply.output, QStringLiteral("()")) << "commands return nothing";
        // An attempt runs on its connection's thread: its mark comes after the call returned.
        EXPECT_TRUE(eventuallyServingEvents([&] {
            // With no ids expected, all_of is true at once and the exact comparison below does the
            // checking.
            return std::all_of(c.markedIds.cbegin(), c.markedIds.cend(),
                               [&](const QString& id) { return marks(id) > before.value(id); });
        }));
        // Attempts must be over before the exact count, and before the next row, whose commands
        // depend on the connections being disconnected.
        ASSERT_TRUE(allDisconnected());
        for (const QString& id : {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")}) {
            // The wait above accepts any increase; this demands exactly one for the expected ids
            // and none for the others, so a doubled attempt or a wrong connection shows up.
            EXPECT_EQ(marks(id) - before.value(id), c.markedIds.contains(id) ? 1 : 0)
                << "id " << id.toStdString();
        }
    }
}

TEST_F(ScriptingServiceTest, ElementsFollowTheListAndReadTheConnectionWhenAsked) {
    writeProfile(QStringLiteral("1"), QStringLiteral("Office"));
    writeProfile(QStringLiteral("2"), QStringLiteral("Lab"));
    startService();

    // GVariant text names the type before the first element only, hence a single `objectpath` for
    // two paths.
    EXPECT_EQ(call(QStringLiteral("ConnectionList")).output,
              QStringLiteral("([objectpath '%1', '%2'],)")
                  .arg(ScriptingService::elementPath(QStringLiteral("1")),
                       ScriptingService::elementPath(QStringLiteral("2"))));
    EXPECT_EQ(property(QStringLiteral("2"), QStringLiteral("Name")), QStringLiteral("(<'Lab'>,)"));
    EXPECT_EQ(property(QStringLiteral("2"), QStringLiteral("State")),
              QStringLiteral("(<'Disconnected'>,)"));
    EXPECT_EQ(property(QStringLiteral("2"), QStringLiteral("TimeConnected")),
              QStringLiteral("(<''>,)"))
        << "empty unless connected";
    // No tunnel has been made, so the address is an empty string; the property still answers
    // rather than failing.
    EXPECT_EQ(property(QStringLiteral("2"), QStringLiteral("IPv4Address")),
              QStringLiteral("(<''>,)"));
    EXPECT_EQ(property(QStringLiteral("2"), QStringLiteral("ServerAddress")),
              QStringLiteral("(<'vpn2.test'>,)"));

    // The element's own command.
    const GdbusReply connect =
        gdbus({QStringLiteral("--object-path"), ScriptingService::elementPath(QStringLiteral("2")),
               QStringLiteral("--method"),
               QStringLiteral("com.ostrelle.OstrellePathmoor.Connection.Connect")});
    EXPECT_EQ(connect.exitCode, 0) << connect.output.toStdString();
    EXPECT_TRUE(eventuallyServingEvents([&] { return marks(QStringLiteral("2")) == 1; }));
    ASSERT_TRUE(allDisconnected());
    // Checked again after the attempt has ended, so that a second run of the script would be
    // noticed.
    EXPECT_EQ(marks(QStringLiteral("2")), 1);
    EXPECT_EQ(marks(QStringLiteral("1")), 0);

    // A removed connection's element goes; the list follows.
    m_manager->removeConnectionById(QStringLiteral("1"));
    // The removal may reach the bus a little later, so the list is polled. Each try starts a fresh
    // gdbus process.
    EXPECT_TRUE(eventuallyServingEvents([&] {
        return call(QStringLiteral("ConnectionList")).output ==
               QStringLiteral("([objectpath '%1'],)")
                   .arg(ScriptingService::elementPath(QStringLiteral("2")));
    }));
    const GdbusReply gone =
        gdbus({QStringLiteral("--object-path"), ScriptingService::elementPath(QStringLiteral("1")),
               QStringLiteral("--method"), QStringLiteral("org.freedesktop.DBus.Properties.Get"),
               QStringLiteral("com.ostrelle.OstrellePathmoor.Connection"), QStringLiteral("Name")});
    // gdbus exits with a non-zero code when the call is answered by an error, as it is for a path
    // with no object behind it.
    EXPECT_NE(gone.exitCode, 0);
}

// D-Bus allows only letters, digits and underscores between the slashes of an object path, so the
// hyphen in `office-a` rules it out. A reply containing such a path could not be sent, which would
// cost the script the whole list and not just one entry.
TEST_F(ScriptingServiceTest, AFolderNameTheBusCannotExpressIsLeftOutAndTheListAnswers) {
    writeProfile(QStringLiteral("1"), QStringLiteral("Office"));
    writeProfile(QStringLiteral("office-a"), QStringLiteral("Office A"));
    writeProfile(QStringLiteral("2"), QStringLiteral("Lab"));
    startService();
    // All three profiles are loaded, so the shorter list below is the service's doing and not the
    // manager's.
    ASSERT_EQ(m_manager->connections().size(), 3);

    const GdbusReply list = call(QStringLiteral("ConnectionList"));
    EXPECT_EQ(list.exitCode, 0) << list.output.toStdString();
    EXPECT_EQ(list.output, QStringLiteral("([objectpath '%1', '%2'],)")
                               .arg(ScriptingService::elementPath(QStringLiteral("1")),
                                    ScriptingService::elementPath(QStringLiteral("2"))));
    // Commands by name still reach it: only its element is missing.
    EXPECT_EQ(call(QStringLiteral("Connect"), {QStringLiteral("Office A")}).exitCode, 0);
    // The mark file is named after the folder, hyphen included, so it proves that the connection
    // without an element was the one reached.
    EXPECT_TRUE(eventuallyServingEvents([&] { return marks(QStringLiteral("office-a")) == 1; }));
    ASSERT_TRUE(allDisconnected());
}

TEST_F(ScriptingServiceTest, IntrospectionNamesTheScriptingTerms) {
    writeProfile(QStringLiteral("1"), QStringLiteral("Office"));
    startService();
    const QString application =
        gdbus({QStringLiteral("--object-path"),
               QString::fromLatin1(ScriptingService::kApplicationPath), QStringLiteral("--method"),
               QStringLiteral("org.freedesktop.DBus.Introspectable.Introspect")})
            .output;
    const QString element =
        gdbus({QStringLiteral("--object-path"), ScriptingService::elementPath(QStringLiteral("1")),
               QStringLiteral("--method"),
               QStringLiteral("org.freedesktop.DBus.Introspectable.Introspect")})
            .output;
    // The closing quote is part of the pattern, so `connect` is not satisfied by an annotation
    // whose value is `connect all`. The double quotes can be matched as they stand because gdbus
    // prints such a string between single quotes.
    const QString annotation =
        QStringLiteral("name=\"com.ostrelle.OstrellePathmoor.ScriptingName\" value=\"%1\"");
    for (const char* term :
         {"connect", "disconnect", "connect all", "disconnect all", "connections"}) {
        EXPECT_TRUE(application.contains(annotation.arg(QString::fromLatin1(term)))) << term;
    }
    for (const char* term : {"connection", "name", "state", "time connected", "IPv4 address",
                             "IPv6 address", "server IPv4 address", "server IPv6 address",
                             "server address", "connect", "disconnect"}) {
        EXPECT_TRUE(element.contains(annotation.arg(QString::fromLatin1(term)))) << term;
    }
    // The child node lets a script that walks the object tree find its way from the application
    // down to the elements.
    EXPECT_TRUE(application.contains(QStringLiteral("<node name=\"Connections\"/>")))
        << application.toStdString();
}

} // namespace
