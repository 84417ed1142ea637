// The General pane offscreen: the settings its controls write, the autostart entry it writes and
// removes, and what it asks of the application delegate.
#include "app/interface/preferences/PreferencesGeneralView.h"

#include "app/core/TolvaneAppDelegate.h"
#include "app/core/desktop/QFLoginItemController.h"
#include "app/core/support/QFApplicationBundle.h"
#include "framework/config/preferences/QFPreferences.h"
#include "framework/config/preferences/QFUserDefaults.h"
#include "framework/core/QFPaths.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <memory>

namespace {

/// The menu's hooks: record what the pane asks of them.
class MenuHooks : public StartupHooks {
public:
    // The list is shared with the fixture because the hooks are moved into the delegate in SetUp:
    // the test can no longer reach this object, but it can still read the calls through its own
    // pointer.
    explicit MenuHooks(std::shared_ptr<QStringList> calls) : m_calls(std::move(calls)) {}
    void loadMenuIcons() override { m_calls->append(QStringLiteral("loadMenuIcons")); }
    void refreshGUI() override { m_calls->append(QStringLiteral("refreshGUI")); }

private:
    std::shared_ptr<QStringList> m_calls;
};

// Gives each test a real General pane and a real application delegate over fresh settings, with
// the configuration folder, the bundle and its program placed in a temporary root. A test first
// writes the settings it needs, then calls showPane(), then works the controls by their object
// names.
class PreferencesGeneralViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The environment is set before the shared settings objects are reset, so whatever they
        // and the autostart folder derive from it is worked out for this test's root.
        qputenv("XDG_CONFIG_HOME", m_root.file(QStringLiteral("home/.config")).toUtf8());
        // Both spellings go, since a proxy set on the machine running the tests would otherwise
        // fill the fields in the case that expects a system without one.
        qunsetenv("http_proxy");
        qunsetenv("HTTP_PROXY");
        QFUserDefaults::resetStandardUserDefaults();
        QFPreferences::resetSharedPreferences();

        // A bundle whose program exists, so an autostart entry can resolve to it.
        const QString bundle = m_root.file(QStringLiteral("RavelockPathmoor.app"));
        // A fatal failure in SetUp skips the test body but still runs TearDown, which copes
        // because resetting an empty pointer does nothing.
        ASSERT_TRUE(QDir().mkpath(bundle + QStringLiteral("/Contents/MacOS")));
        QFile info(bundle + QStringLiteral("/Contents/Info.plist"));
        ASSERT_TRUE(info.open(QIODevice::WriteOnly));
        info.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>CFBundleExecutable</key><string>ravelock-pathmoor</string>"
                   "</dict></plist>\n");
        info.close();
        // The bundle path has to be set before the program path is asked for two lines below, so
        // that the file is created inside this bundle under the name given in Info.plist.
        QFApplicationBundle::setPath(bundle);
        QFile program(PreferencesGeneralView::applicationProgramPath());
        // Opening for writing creates the file, and that is enough: it stays empty, as the tests
        // need it to exist and do not run it.
        ASSERT_TRUE(program.open(QIODevice::WriteOnly));

        // Created last, once settings and bundle are in place. The hooks get a copy of the m_calls
        // pointer, so both sides append to and read one list.
        m_delegate = TolvaneAppDelegate::create(std::make_unique<MenuHooks>(m_calls));
    }

    void TearDown() override {
        m_pane.reset();
        m_delegate.reset();
        QFApplicationBundle::setPath({});
        QFPreferences::resetSharedPreferences();
        QFUserDefaults::resetStandardUserDefaults();
        qunsetenv("XDG_CONFIG_HOME");
        qunsetenv("http_proxy");
    }

    /// Makes the pane and refreshes it, as the window's first visit does.
    void showPane() {
        // A second call in the same test builds a whole new pane and deletes the previous widgets,
        // so pointers taken from control() before it must not be used afterwards. The proxy test
        // therefore looks its controls up again in every case.
        m_pane = PreferencesGeneralView::createView();
        m_view.reset(m_pane->view());
        m_pane->update();
    }

    // Finds a control by type and object name together. A name that is changed in the pane, or a
    // different widget type, gives null here, and the callers use the result directly.
    template <typename Widget> Widget* control(const char* name) {
        return m_view->findChild<Widget*>(QString::fromLatin1(name));
    }

    QString setting(const char* key) {
        return QFPreferences::userPreferences()->stringForKey(QString::fromLatin1(key));
    }

    std::shared_ptr<QFPreferences> settings() { return QFPreferences::userPreferences(); }

    // Declared first and so destroyed last: the temporary folder outlives the delegate, the pane
    // and the widgets.
    TemporaryRoot m_root;
    std::shared_ptr<QStringList> m_calls = std::make_shared<QStringList>();
    std::shared_ptr<TolvaneAppDelegate> m_delegate;
    std::unique_ptr<PreferencesGeneralView> m_pane;
    std::unique_ptr<QWidget> m_view; // no window owns it here; declared after the pane, goes first
};

// Runs the pane over six stored states. The stored address is manual.test in all of them, so an
// empty address field proves that the pane hides the manual value when the type is not manual,
// rather than having nothing to show.
TEST_F(PreferencesGeneralViewTest, ProxyTypeSelectsItsFieldsAndWritesTheType) {
    const struct Case {
        const char* name;
        const char* storedType;
        const char* systemProxy; // http_proxy, or null
        // A port of 0 stands for no port: the "manual, port 0" case expects an empty field, not
        // the digit 0.
        qint64 storedPort;
        int expectedIndex;
        const char* expectedType;
        bool fieldsEnabled;
        const char* address;
        const char* port;
    } cases[] = {
        {"unknown word", "socks", nullptr, 0, 0, "none", false, "", ""},
        {"none", "none", nullptr, 0, 0, "none", false, "", ""},
        {"system without proxy", "system-http", nullptr, 0, 1, "system-http", false, "", ""},
        {"system proxy", "system-http", "http://proxy.test:3128", 0, 1, "system-http", false,
         "proxy.test", "3128"},
        {"manual, port 0", "http", nullptr, 0, 2, "http", true, "manual.test", ""},
        {"manual", "http", nullptr, 8080, 2, "http", true, "manual.test", "8080"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The settings and the environment are prepared before showPane(), because the pane takes
        // them over when it is refreshed.
        settings()->setObject(QString::fromLatin1(c.storedType), QStringLiteral("ProxyServerType"));
        settings()->setObject(QStringLiteral("manual.test"), QStringLiteral("ProxyServerAddress"));
        settings()->setInteger(c.storedPort, QStringLiteral("ProxyServerPort"));
        if (c.systemProxy != nullptr) {
            qputenv("http_proxy", c.systemProxy);
        } else {
            // Needed for the case after "system proxy", which would otherwise inherit its
            // http_proxy value.
            qunsetenv("http_proxy");
        }
        showPane();
        EXPECT_EQ(control<QComboBox>("httpProxyServerTypeMenu")->currentIndex(), c.expectedIndex);
        // No control has been touched yet, so this checks what showing the pane does to the stored
        // value: the unknown word "socks" must read back as "none", while the known words stay as
        // they were.
        EXPECT_EQ(setting("ProxyServerType"), QString::fromLatin1(c.expectedType));
        auto* address = control<QLineEdit>("httpProxyServerAddressField");
        auto* port = control<QLineEdit>("httpProxyServerPortField");
        EXPECT_EQ(address->isEnabled(), c.fieldsEnabled);
        EXPECT_EQ(port->isEnabled(), c.fieldsEnabled);
        EXPECT_EQ(address->text(), QString::fromLatin1(c.address));
        EXPECT_EQ(port->text(), QString::fromLatin1(c.port));
    }
}

TEST_F(PreferencesGeneralViewTest, ChoosingAManualProxyAndTypingItWritesTheSettings) {
    showPane();
    auto* menu = control<QComboBox>("httpProxyServerTypeMenu");
    menu->setCurrentIndex(2);
    // Qt emits activated for a choice by the user, not for setCurrentIndex, so the test emits it
    // by hand after moving the menu.
    Q_EMIT menu->activated(2);
    EXPECT_EQ(setting("ProxyServerType"), QStringLiteral("http"));

    auto* address = control<QLineEdit>("httpProxyServerAddressField");
    auto* port = control<QLineEdit>("httpProxyServerPortField");
    ASSERT_TRUE(address->isEnabled());
    address->setText(QStringLiteral("proxy.example"));
    // Likewise setText does not emit textEdited, which Qt keeps for typing, so both fields need
    // the signal sent explicitly.
    Q_EMIT address->textEdited(address->text());
    port->setText(QStringLiteral("3128"));
    Q_EMIT port->textEdited(port->text());
    EXPECT_EQ(setting("ProxyServerAddress"), QStringLiteral("proxy.example"));
    EXPECT_EQ(settings()->integerForKey(QStringLiteral("ProxyServerPort")), 3128);

    menu->setCurrentIndex(0);
    Q_EMIT menu->activated(0);
    EXPECT_EQ(setting("ProxyServerType"), QStringLiteral("none"));
    EXPECT_FALSE(address->isEnabled());
    EXPECT_EQ(setting("ProxyServerAddress"), QStringLiteral("proxy.example"))
        << "the manual address is kept for the next time";
}

TEST_F(PreferencesGeneralViewTest, StartAtLoginWritesAndRemovesOneAutostartEntry) {
    // The client name is part of the checkbox's label, so it is stored before the pane is shown.
    settings()->setObject(QStringLiteral("Pathmoor Corp VPN"), QStringLiteral("ClientName"));
    showPane();
    auto* box = control<QCheckBox>("loginItemCheckbox");
    EXPECT_EQ(box->text(), QStringLiteral("Start Pathmoor Corp VPN at login"));
    const QString entry = QFLoginItemController::autostartEntryPath();
    // Confirms that the entry lands in the temporary root and not in the autostart folder of
    // whoever runs the tests.
    EXPECT_TRUE(entry.startsWith(m_root.path())) << entry.toStdString();
    EXPECT_TRUE(eventuallyServingEvents([&] { return !box->isChecked(); }));

    // Ticked twice: one entry. Unticked: gone. Unticked again: nothing changes.
    box->click();
    ASSERT_TRUE(box->isChecked());
    EXPECT_TRUE(QFile::exists(entry));
    // setChecked does not emit clicked, so it puts the box back without counting as a user's
    // click. The next click then ticks it a second time while the first entry is still there, and
    // the folder must still hold one file.
    box->setChecked(false);
    box->click();
    const QDir folder(QFPaths::path(QFPaths::Key::UserAutostartFolder));
    EXPECT_EQ(folder.entryList({QStringLiteral("*.desktop")}, QDir::Files).size(), 1);
    EXPECT_TRUE(
        QFLoginItemController::willStartAtLogin(PreferencesGeneralView::applicationProgramPath()));

    box->setChecked(true);
    m_pane->update(); // a later visit shows what the folder says
    EXPECT_TRUE(eventuallyServingEvents([&] { return box->isChecked(); }));
    box->click();
    EXPECT_FALSE(QFile::exists(entry));
    // The same trick the other way round: the box is ticked by hand with no entry on disk, so the
    // click asks for a removal that finds nothing to remove.
    box->setChecked(true);
    box->click();
    EXPECT_TRUE(folder.entryList({QStringLiteral("*.desktop")}, QDir::Files).isEmpty());
    m_pane->update();
    EXPECT_TRUE(eventuallyServingEvents([&] { return !box->isChecked(); }));
}

TEST_F(PreferencesGeneralViewTest, IdleSwitchEnablesTheFieldAndDrivesTheIdleTimer) {
    // The minutes are stored while the switch is still off, to show that the field displays them
    // even when disabled.
    settings()->setInteger(25, QStringLiteral("IdleTime"));
    showPane();
    auto* idle = control<QCheckBox>("idleTimeCheckbox");
    auto* minutes = control<QSpinBox>("idleTimeField");
    EXPECT_FALSE(idle->isChecked());
    EXPECT_FALSE(minutes->isEnabled());
    EXPECT_EQ(minutes->value(), 25);

    idle->click();
    EXPECT_TRUE(settings()->boolForKey(QStringLiteral("DisconnectOnIdle")));
    EXPECT_TRUE(minutes->isEnabled());
    EXPECT_TRUE(m_delegate->idleDisconnectTimerActive());

    // setValue does emit valueChanged on a spin box, so unlike the text fields no signal has to be
    // sent by hand.
    minutes->setValue(40);
    EXPECT_EQ(settings()->integerForKey(QStringLiteral("IdleTime")), 40);

    idle->click();
    EXPECT_FALSE(settings()->boolForKey(QStringLiteral("DisconnectOnIdle")));
    EXPECT_FALSE(minutes->isEnabled());
    EXPECT_FALSE(m_delegate->idleDisconnectTimerActive());
}

TEST_F(PreferencesGeneralViewTest, DarkIconSwitchWritesTheIconSetAndReloadsTheMenu) {
    settings()->setObject(QStringLiteral("Ostrelle Dark"), QStringLiteral("MenuBarIcons"));
    showPane();
    auto* dark = control<QCheckBox>("darkMenuIconCheckbox");
    EXPECT_TRUE(dark->isChecked());

    dark->click();
    EXPECT_EQ(setting("MenuBarIcons"), QStringLiteral("Default"));
    dark->click();
    EXPECT_EQ(setting("MenuBarIcons"), QStringLiteral("Ostrelle Dark"));
    // The exact list fixes the order, icons loaded before the interface is refreshed, once per
    // click. It also shows that creating the delegate and showing the pane called neither hook.
    EXPECT_EQ(*m_calls,
              (QStringList{QStringLiteral("loadMenuIcons"), QStringLiteral("refreshGUI"),
                           QStringLiteral("loadMenuIcons"), QStringLiteral("refreshGUI")}));
}

TEST_F(PreferencesGeneralViewTest, BackupSwitchWritesItsSetting) {
    showPane();
    auto* backups = control<QCheckBox>("timeMachineCheckbox");
    EXPECT_FALSE(backups->isChecked());
    backups->click();
    // The setting is a negative one: a ticked box stores true for DisableTimeMachine.
    EXPECT_TRUE(settings()->boolForKey(QStringLiteral("DisableTimeMachine")));
    // Lets the work begun by the first click finish before the second click asks for the opposite.
    m_delegate->waitForBackupPauseRuns();
    backups->click();
    EXPECT_FALSE(settings()->boolForKey(QStringLiteral("DisableTimeMachine")));
}

} // namespace
