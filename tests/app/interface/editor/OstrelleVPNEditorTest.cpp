// The vendor connection editor on a data folder of the test's own: what each address saves, the
// checks and their alerts, the advanced text, and a failed save that keeps the sheet open.
#include "app/interface/editor/OstrelleVPNEditor.h"
#include "app/core/connections/OstrelleVPNGUIConnection.h"
#include "app/core/connections/VPNGUIConnection.h"
#include "framework/config/QFVPNConfiguration.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/core/import/ImportTestFixture.h"
#include "tests/support/system/files/ReadOnlyFolder.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>

namespace {

using namespace std::chrono_literals;

// Each test drives the editor as its sheet is used: set the fields, call saveEditor(), then
// compare three views of the outcome, namely the alerts recorded by QFAlerts, the connections in
// m_manager and the profile text on disk.
class OstrelleVPNEditorTest : public ImportTestFixture {
protected:
    // The base runs first because the editor is constructed from m_manager, which the base fixture
    // provides.
    void SetUp() override {
        ImportTestFixture::SetUp();
        m_editor = std::make_unique<OstrelleVPNEditor>(m_manager);
    }
    // Reverse order of SetUp(): the editor goes before the base takes down what the editor was
    // built on.
    void TearDown() override {
        m_editor.reset();
        ImportTestFixture::TearDown();
    }
    /// Saves a new connection named `name` at `address`; whether the sheet accepted it.
    bool saveNew(const QString& name, const QString& address) {
        // The fields are filled after the sheet is started, and each call starts a new one. The
        // failed-checks test relies on this, since it calls saveNew() again while the sheet of the
        // refused save is still open.
        m_editor->newConnectionWithParentWindow(nullptr);
        m_editor->csNameField->setText(name);
        m_editor->csAddressField->setText(address);
        return m_editor->saveEditor();
    }
    // An empty pointer means that no connection has the name; tests use that to show that a
    // refused rename did not reach the list.
    std::shared_ptr<VPNGUIConnection> connectionNamed(const QString& name) const {
        return m_manager->getConnectionByDisplayName(name);
    }

    // Tests that write a profile by hand and then replace m_manager must build this again, so that
    // editor and test work on the same connections.
    std::unique_ptr<OstrelleVPNEditor> m_editor;
};

TEST_F(OstrelleVPNEditorTest, EachAddressSavesItsHostAndPorts) {
    struct Case {
        QString address;
        QString remote;
        QString webport;
        QString port;
    } const cases[] = {
        {QStringLiteral("192.0.2.10"), QStringLiteral("192.0.2.10"), QStringLiteral("443"),
         QStringLiteral("10444")},
        {QStringLiteral("192.0.2.10:8443"), QStringLiteral("192.0.2.10"), QStringLiteral("8443"),
         QStringLiteral("10444")},
        {QStringLiteral("192.0.2.10:8443:20000"), QStringLiteral("192.0.2.10"),
         QStringLiteral("8443"), QStringLiteral("20000")},
        {QStringLiteral("a:b:c:d"), QStringLiteral("a"), QStringLiteral("443"),
         QStringLiteral("10444")},
        {QStringLiteral("[2001:db8::1]:8443"), QStringLiteral("2001:db8::1"),
         QStringLiteral("8443"), QStringLiteral("10444")},
        {QStringLiteral("2001:db8::1"), QStringLiteral("2001:db8::1"), QStringLiteral("443"),
         QStringLiteral("10444")},
    };
    // Gives the names C1 to C6. They have to differ, because a new connection with a name in use
    // is refused.
    int number = 0;
    for (const Case& c : cases) {
        const QString name = QStringLiteral("C%1").arg(++number);
        ASSERT_TRUE(saveNew(name, c.address)) << c.address.toStdString();
        const auto connection = connectionNamed(name);
        ASSERT_TRUE(connection) << c.address.toStdString();
        const QFVPNConfiguration& profile = connection->getVPNConfiguration();
        // The values are read from the connection's parsed profile, so the defaults are shown to
        // be written out as commands and not merely assumed.
        EXPECT_EQ(profile.getFirstParameterForCommand(QStringLiteral("remote")), c.remote);
        EXPECT_EQ(profile.getFirstParameterForCommand(QStringLiteral("webport")), c.webport);
        EXPECT_EQ(profile.getFirstParameterForCommand(QStringLiteral("port")), c.port);
    }
    // Checked once after the loop: none of the six saves may have raised an alert, not even the
    // odd four-part address.
    EXPECT_TRUE(QFAlerts::shown().isEmpty());
}

// A port must be a number from 1 to 65535, so "abc", 0 and 65536 are refused, the last one in the
// third part of the address. An opening bracket must be closed and must hold an IPv6 address,
// which is why "[vpn.test]:443" fails although its port is good.
TEST_F(OstrelleVPNEditorTest, FailedChecksAlertAndKeepTheSheetOpenWithNothingWritten) {
    // Provides the name that the in-use case collides with, and is the one connection the counts
    // at the end expect.
    ASSERT_TRUE(saveNew(QStringLiteral("Office"), QStringLiteral("vpn.test")));
    struct Case {
        QString name;
        QString address;
        // Key of the expected alert text. The text is looked up together with the case's name, as
        // some alerts name the connection.
        QString text;
    } const cases[] = {
        {QString(), QStringLiteral("vpn.test"), QStringLiteral("SAVEFAILDESC")},
        {QStringLiteral("Office"), QStringLiteral("vpn.test"), QStringLiteral("SAVEFAILINUSE")},
        {QStringLiteral("New"), QString(), QStringLiteral("SAVEFAILNOADDR")},
        {QStringLiteral("New"), QStringLiteral("192.0.2.10:abc"), QStringLiteral("SAVEFAILPORT")},
        {QStringLiteral("New"), QStringLiteral("192.0.2.10:0"), QStringLiteral("SAVEFAILPORT")},
        {QStringLiteral("New"), QStringLiteral("192.0.2.10:443:65536"),
         QStringLiteral("SAVEFAILPORT")},
        {QStringLiteral("New"), QStringLiteral("[2001:db8::1"), QStringLiteral("SAVEFAILBADADDR")},
        {QStringLiteral("New"), QStringLiteral("[vpn.test]:443"),
         QStringLiteral("SAVEFAILBADADDR")},
    };
    for (const Case& c : cases) {
        // Emptied for each case, so that a size of 1 below means exactly one alert from this
        // attempt.
        QFAlerts::clearRecorded();
        EXPECT_FALSE(saveNew(c.name, c.address)) << c.address.toStdString();
        EXPECT_TRUE(m_editor->isVisible());
        ASSERT_EQ(QFAlerts::shown().size(), 1);
        EXPECT_EQ(QFAlerts::shown().first().title,
                  QFLocalizedStrings::text(QStringLiteral("SAVEFAIL")));
        EXPECT_EQ(QFAlerts::shown().first().text,
                  QFLocalizedStrings::textNamingConnection(c.text, c.name));
    }
    // Eight refused saves later, the list still holds only "Office" and the profiles folder only
    // its folder "1", so a refused save leaves no empty folder behind either.
    EXPECT_EQ(m_manager->connectionCount(), 1);
    EXPECT_EQ(QDir(m_profiles).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("1")});
}

TEST_F(OstrelleVPNEditorTest, AFailedWriteIsReportedAndLeavesNoFolder) {
    // The folder has to go first: a file cannot be created at a path that a directory holds.
    QDir(m_profiles).removeRecursively();
    QFile blocker(m_profiles); // the profiles folder is a file: nothing can be written
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_FALSE(saveNew(QStringLiteral("Lab"), QStringLiteral("vpn.test")));
    EXPECT_TRUE(m_editor->isVisible());
    ASSERT_EQ(QFAlerts::shown().size(), 1);
    EXPECT_EQ(QFAlerts::shown().first().text,
              QStringLiteral("The connection could not be written to disk."));
    // The list must not show a connection that has no profile on disk.
    EXPECT_EQ(m_manager->connectionCount(), 0);
}

// The same edit is tried twice, first with the connection's folder read-only and then writable.
// The first attempt must change neither the disk nor the objects in memory; the second shows that
// the refusal left nothing behind that blocks a later save.
TEST_F(OstrelleVPNEditorTest, AnEditThatCannotBeWrittenIsToldAndTheListKeepsWhatIsOnDisk) {
    ASSERT_TRUE(saveNew(QStringLiteral("Office"), QStringLiteral("vpn.test")));
    const auto office = connectionNamed(QStringLiteral("Office"));
    ASSERT_TRUE(office);
    const QString onDisk = storedProfile(QStringLiteral("1"));
    // Shared by both attempts, so that the folder's permission is the only difference between
    // them.
    const auto rename = [&] {
        m_editor->editConnection(office, nullptr);
        m_editor->csNameField->setText(QStringLiteral("Office East"));
        m_editor->csAddressField->setText(QStringLiteral("vpn2.test"));
        return m_editor->saveEditor();
    };
    {
        // Lives for this block only; the folder is writable again when it goes out of scope,
        // before the second attempt.
        const ReadOnlyFolder readOnly(m_profiles + QStringLiteral("/1"));
        // Stops the test if the folder did not become read-only, since the save would then succeed
        // and the checks below would prove nothing.
        ASSERT_TRUE(readOnly.isReadOnly());
        QFAlerts::clearRecorded();
        EXPECT_FALSE(rename());
        EXPECT_TRUE(m_editor->isVisible()) << "the sheet closed over a lost edit";
        ASSERT_EQ(QFAlerts::shown().size(), 1);
        EXPECT_EQ(QFAlerts::shown().first().title,
                  QFLocalizedStrings::text(QStringLiteral("SAVEFAIL")));
        EXPECT_EQ(QFAlerts::shown().first().text,
                  QStringLiteral("The connection could not be written to disk."));
        EXPECT_EQ(storedProfile(QStringLiteral("1")), onDisk);
        // The connection and the list keep what a restart would read.
        EXPECT_EQ(office->getName(), QStringLiteral("Office"));
        // Name and address are both checked, as an edit applied to the object in part would also
        // disagree with the disk.
        EXPECT_EQ(
            office->getVPNConfiguration().getFirstParameterForCommand(QStringLiteral("remote")),
            QStringLiteral("vpn.test"));
        // Compares the pointers: the list still holds the same object, not one loaded again under
        // the old name.
        EXPECT_EQ(connectionNamed(QStringLiteral("Office")), office);
        EXPECT_FALSE(connectionNamed(QStringLiteral("Office East")));
        // The refused save left the sheet open, so it is dismissed before the edit is begun
        // afresh.
        m_editor->cancelEditor();
    }
    // Writable again: the same edit is saved.
    ASSERT_TRUE(rename());
    EXPECT_EQ(office->getName(), QStringLiteral("Office East"));
    EXPECT_TRUE(storedProfile(QStringLiteral("1")).contains(QStringLiteral("remote vpn2.test")));
}

TEST_F(OstrelleVPNEditorTest, TheDefaultAdvancedTextAndItsMetaCommands) {
    ASSERT_TRUE(saveNew(QStringLiteral("Lab"), QStringLiteral("vpn.test")));
    const QString stored = storedProfile(QStringLiteral("1"));
    // Counted, not just found, so a save that wrote the default line twice would fail.
    EXPECT_EQ(stored.count(QStringLiteral("socket-flags TCP_NODELAY")), 1);
    EXPECT_TRUE(stored.contains(QStringLiteral("#tolvane dns full")));
    EXPECT_TRUE(stored.contains(QStringLiteral("#tolvane autoreconnect true")));
    EXPECT_TRUE(stored.contains(QStringLiteral("#tolvane startonopen false")));

    m_editor->newConnectionWithParentWindow(nullptr);
    m_editor->csNameField->setText(QStringLiteral("Bare"));
    m_editor->csAddressField->setText(QStringLiteral("vpn.test"));
    // Replaces the whole default text. The meta commands in it go with it, so the save must not
    // put the dns line back by itself.
    m_editor->csAdvancedCommandsField->setPlainText(QStringLiteral("socket-flags TCP_NODELAY"));
    ASSERT_TRUE(m_editor->saveEditor());
    EXPECT_FALSE(storedProfile(QStringLiteral("2")).contains(QStringLiteral("#tolvane dns")));
}

TEST_F(OstrelleVPNEditorTest, EditingShowsTheProfileAndKeepsWhatItDoesNotShow) {
    QDir().mkpath(m_profiles + QStringLiteral("/4"));
    QFile profile(m_profiles + QStringLiteral("/4/config.conf"));
    ASSERT_TRUE(profile.open(QIODevice::WriteOnly));
    profile.write("#tolvane protocol ostrellessl\n#tolvane name Office\nremote 192.0.2.10\n"
                  "webport 8443\n#tolvane dnsdomain a.test\n#tolvane dnsdomain b.test\n"
                  "#tolvane autoupdate true\nsocket-flags TCP_NODELAY\n");
    profile.close();
    // Made after the file is written, so that its list includes folder 4; the editor is then
    // rebuilt on it.
    m_manager = VPNConnectionManager::manager();
    m_editor = std::make_unique<OstrelleVPNEditor>(m_manager);
    // Takes folder 1 although folder 4 exists, and supplies the name that the rename below
    // collides with.
    ASSERT_TRUE(saveNew(QStringLiteral("Other"), QStringLiteral("vpn.test")));

    const auto office = connectionNamed(QStringLiteral("Office"));
    ASSERT_TRUE(office);
    m_editor->editConnection(office, nullptr);
    EXPECT_FALSE(m_editor->newConnectionFlag());
    EXPECT_EQ(m_editor->csAddressField->text(), QStringLiteral("192.0.2.10:8443:10444"));
    const QString advanced = m_editor->csAdvancedCommandsField->toPlainText();
    EXPECT_TRUE(
        advanced.contains(QStringLiteral("#tolvane dnsdomain a.test\n#tolvane dnsdomain b.test")));
    // Renaming to a name in use is allowed when editing.
    m_editor->csNameField->setText(QStringLiteral("Other"));
    ASSERT_TRUE(m_editor->saveEditor());
    const QString stored = storedProfile(QStringLiteral("4"));
    // Both dnsdomain lines must survive; a save that kept one value for each command would leave a
    // single line.
    EXPECT_EQ(stored.count(QStringLiteral("#tolvane dnsdomain")), 2);
    EXPECT_TRUE(stored.contains(QStringLiteral("#tolvane autoupdate true")));
    EXPECT_TRUE(stored.contains(QStringLiteral("#tolvane name Other")));
    // The connection sees its own profile changed.
    EXPECT_EQ(m_manager->getConnectionById(QStringLiteral("4"))->getName(),
              QStringLiteral("Other"));

    // Looked up by id, because two connections are now named "Other". With both ports at their
    // defaults the field shows the bare host, unlike the three-part address above.
    m_editor->editConnection(m_manager->getConnectionById(QStringLiteral("1")), nullptr);
    EXPECT_EQ(m_editor->csAddressField->text(), QStringLiteral("vpn.test"));
}

// The reconnect box shows what the connection does: without the line it reconnects. A save keeps
// the line as it was unless the user changed the box.
TEST_F(OstrelleVPNEditorTest, TheReconnectBoxShowsAndKeepsWhatTheConnectionDoes) {
    struct Case {
        const char* what;
        QByteArray line; // the profile's line, empty for none
        // Whether the box is ticked when the sheet opens. Only the word "false" unticks it; "yes"
        // and no line at all both count as reconnecting.
        bool shown;
        bool toggle;
        QString stored; // the line after the save, empty for none
    } const cases[] = {
        {"no line", {}, true, false, {}},
        {"true", "#tolvane autoreconnect true\n", true, false,
         QStringLiteral("#tolvane autoreconnect true")},
        {"false", "#tolvane autoreconnect false\n", false, false,
         QStringLiteral("#tolvane autoreconnect false")},
        {"another word", "#tolvane autoreconnect yes\n", true, false,
         QStringLiteral("#tolvane autoreconnect yes")},
        {"no line, switched off", {}, true, true, QStringLiteral("#tolvane autoreconnect false")},
        {"false, switched on", "#tolvane autoreconnect false\n", false, true,
         QStringLiteral("#tolvane autoreconnect true")},
    };
    // Raised before use, so the cases get folders 11 to 16 and none reads what another saved.
    int id = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString folder = m_profiles + QStringLiteral("/%1").arg(++id);
        QDir().mkpath(folder);
        QFile profile(folder + QStringLiteral("/config.conf"));
        ASSERT_TRUE(profile.open(QIODevice::WriteOnly));
        profile.write("#tolvane protocol ostrellessl\n#tolvane name Office\nremote 192.0.2.10\n" +
                      c.line);
        profile.close();
        m_manager = VPNConnectionManager::manager();
        m_editor = std::make_unique<OstrelleVPNEditor>(m_manager);
        const auto office = m_manager->getConnectionById(QString::number(id));
        ASSERT_TRUE(office);

        m_editor->editConnection(office, nullptr);
        // Checked against the connection first and then the table, so box and behaviour cannot
        // drift apart together unseen.
        EXPECT_EQ(m_editor->csAutoConnectOption->isChecked(), office->getReconnectOnDisconnect());
        EXPECT_EQ(m_editor->csAutoConnectOption->isChecked(), c.shown);
        // Gives every save a change to write, even where the box is left alone.
        m_editor->csNameField->setText(QStringLiteral("Office East"));
        if (c.toggle) {
            m_editor->csAutoConnectOption->setChecked(!c.shown);
        }
        ASSERT_TRUE(m_editor->saveEditor());
        // Joined with a bar, so a second reconnect line would show up as a mismatch; with no such
        // line the result is empty, as the table has it.
        const QStringList lines = storedProfile(QString::number(id))
                                      .split(QLatin1Char('\n'))
                                      .filter(QStringLiteral("#tolvane autoreconnect"));
        EXPECT_EQ(lines.join(QLatin1Char('|')).toStdString(), c.stored.toStdString());
        EXPECT_EQ(office->getReconnectOnDisconnect(), c.toggle ? !c.shown : c.shown);
    }
}

TEST_F(OstrelleVPNEditorTest, AnEditWhileTheConnectionRunsSurvivesItsNextConnect) {
    // A pre-connect script holds the first attempt (the connection is up, not down) until the
    // gate exists; later attempts pass it at once.
    const QString gate = m_root.file(QStringLiteral("go"));
    const QString started = m_root.file(QStringLiteral("script-started"));
    QDir().mkpath(m_profiles + QStringLiteral("/1"));
    QFile script(m_profiles + QStringLiteral("/1/pre.sh"));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // The script creates one file to say it has begun, then polls every 10 ms until the gate file
    // exists.
    script.write(QStringLiteral("touch '%1'; while [ ! -e '%2' ]; do sleep 0.01; done\n")
                     .arg(started, gate)
                     .toUtf8());
    script.close();
    QFile profile(m_profiles + QStringLiteral("/1/config.conf"));
    ASSERT_TRUE(profile.open(QIODevice::WriteOnly));
    profile.write("#tolvane protocol ostrellessl\n#tolvane name Office\nremote 127.0.0.1\n"
                  "#tolvane preconnectscript pre.sh\n");
    profile.close();
    m_manager = VPNConnectionManager::manager();
    m_editor = std::make_unique<OstrelleVPNEditor>(m_manager);
    const auto office = std::dynamic_pointer_cast<OstrelleVPNGUIConnection>(
        m_manager->getConnectionById(QStringLiteral("1")));
    ASSERT_TRUE(office);
    // No helper answers here: each attempt ends after the profile's proxy is written.
    office->setHelperSocketPath(m_root.file(QStringLiteral("no-helper.sock")));

    office->connect();
    // Waiting for the script's file makes sure that the edit below falls inside a running attempt.
    ASSERT_TRUE(eventuallyServingEvents([&] { return QFileInfo::exists(started); }, 10s));
    ASSERT_NE(office->getState(), VPNGUIConnection::Disconnected);
    m_editor->editConnection(office, nullptr);
    m_editor->csNameField->setText(QStringLiteral("Office East"));
    m_editor->csAddressField->setText(QStringLiteral("127.0.0.2:8443"));
    ASSERT_TRUE(m_editor->saveEditor());
    EXPECT_EQ(office->getName(), QStringLiteral("Office East")) << "applied at once";
    EXPECT_EQ(office->getVPNConfiguration().getFirstParameterForCommand(QStringLiteral("remote")),
              QStringLiteral("127.0.0.2"));

    office->disconnect();
    // Opening for writing creates the file, and its existence is all the script waits for.
    QFile(gate).open(QIODevice::WriteOnly);
    ASSERT_TRUE(eventuallyServingEvents(
        [&] { return office->getState() == VPNGUIConnection::Disconnected; }, 30s));

    // The next connect writes the manual proxy into the profile: the edit goes with it.
    const auto settings = QFPreferences::userPreferences();
    settings->setObject(QStringLiteral("http"), QStringLiteral("ProxyServerType"));
    settings->setObject(QStringLiteral("127.0.0.1"), QStringLiteral("ProxyServerAddress"));
    settings->setInteger(3128, QStringLiteral("ProxyServerPort"));
    // The last attempt may still be winding down after its state 2: connect until one starts.
    ASSERT_TRUE(eventuallyServingEvents(
        [&] {
            office->connect();
            // The http-proxy line shows that connecting has rewritten the profile, so the text
            // read next is from after that write. Had the running connection written back its old
            // copy, the edit would be gone from it.
            return storedProfile(QStringLiteral("1")).contains(QStringLiteral("http-proxy"));
        },
        10s));
    const QString stored = storedProfile(QStringLiteral("1"));
    // The name holds a space, so it is stored in quotes.
    EXPECT_TRUE(stored.contains(QStringLiteral("#tolvane name \"Office East\"")))
        << stored.toStdString();
    EXPECT_TRUE(stored.contains(QStringLiteral("remote 127.0.0.2"))) << stored.toStdString();
    EXPECT_TRUE(stored.contains(QStringLiteral("webport 8443"))) << stored.toStdString();
    // Brought to rest here so that no attempt is still running when the fixture is taken down.
    office->disconnect();
    ASSERT_TRUE(eventuallyServingEvents(
        [&] { return office->getState() == VPNGUIConnection::Disconnected; }, 30s));
}

} // namespace
