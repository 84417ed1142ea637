// The status menu over a connection manager of the test's own profiles and a bundle of its own:
// the menu's order and tree entries, its lines and controls for each connection state, the icon
// for each mix of states, the icon sets, the Details item and the user's own script items.
#include "app/interface/menu/TolvaneStatusMenu.h"

#include "app/core/connections/OstrelleVPNGUIConnection.h"
#include "app/core/connections/VPNConnectionManager.h"
#include "app/core/support/QFApplicationBundle.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "app/interface/details/DetailsWindowController.h"
#include "framework/config/preferences/QFPreferences.h"
#include "framework/core/QFLog.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/interface/prompts/PromptTestSupport.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QScreen>

#include <gtest/gtest.h>

#include <mutex>

namespace {

// One connection node of the ConnectionOrder tree. The profile's id goes into the name field,
// since the title on show comes from the profile's config: entry("1") appears as Office.
QVariantMap entry(const QString& id) {
    return {{QStringLiteral("type"), QStringLiteral("ostrellessl")},
            {QStringLiteral("name"), id},
            {QStringLiteral("children"), QVariantList()}};
}

/// The visible items of a menu as text: separators "-", submenus "title>", disabled items in
/// brackets.
QStringList visibleItems(const QMenu& menu) {
    // Hidden actions are dropped, so an index into this list can differ from the index into
    // menu.actions().
    QStringList items;
    for (const QAction* action : menu.actions()) {
        if (!action->isVisible()) {
            continue;
        }
        QString text = action->isSeparator() ? QStringLiteral("-") : action->text();
        if (action->menu() != nullptr) {
            text += QLatin1Char('>');
        }
        items.append(action->isEnabled() ? text : QLatin1Char('[') + text + QLatin1Char(']'));
    }
    return items;
}

// Each test gets a temporary data folder, config folder and bundle, with Office at the top of the
// tree and Lab inside the folder Work. SetUp() prepares only files and preferences; the test calls
// makeMenu() itself, after adding whatever profiles or script items the menu has to start with.
class TolvaneStatusMenuTest : public ::testing::Test {
protected:
    // Members are constructed before this body runs, so none of their constructors may depend on
    // this call.
    TolvaneStatusMenuTest() { ensureOffscreenApplication(); }

    void SetUp() override {
        // Both paths are redirected before the preferences are reset and written, so that nothing
        // below touches the user's own folders.
        qputenv("XDG_DATA_HOME", m_root.file(QStringLiteral("data")).toUtf8());
        qputenv("XDG_CONFIG_HOME", m_root.file(QStringLiteral("config")).toUtf8());
        QFPreferences::resetSharedPreferences();
        const QString resources = m_bundle + QStringLiteral("/Contents/Resources");
        QDir().mkpath(resources);
        // The titles the tests expect come from the real bundle's string table, copied here.
        for (const char* name : {"Localizable.plist"}) {
            const QString resource = QStringLiteral("/") + QString::fromLatin1(name);
            ASSERT_TRUE(QFile::copy(QString::fromLatin1(PATHMOOR_APP_BUNDLE) +
                                        QStringLiteral("/Contents/Resources") + resource,
                                    resources + resource));
        }
        for (const char* name : {"menu_connected", "menu_disconnected", "menu_connecting",
                                 "menu_folder", "menu_folder_large"}) {
            writeImage(resources + QLatin1Char('/') + QString::fromLatin1(name) +
                       QStringLiteral(".png"));
        }
        // Four frames lie below the limit of 20 that IconSets checks, and 24 lie above it.
        writeIconSet(QStringLiteral("Default"), 4);
        writeIconSet(QStringLiteral("Ostrelle Dark"), 24);
        // The strings are reloaded once the path points at the new bundle, because its table has
        // to be in place by then.
        QFApplicationBundle::setPath(m_bundle);
        QFLocalizedStrings::reload();
        writeProfile(QStringLiteral("1"), QStringLiteral("Office"));
        writeProfile(QStringLiteral("2"), QStringLiteral("Lab"));
        // Folders, unlike connections, carry their visible title in the name field.
        QFPreferences::userPreferences()->setObject(
            QVariantList{entry(QStringLiteral("1")),
                         QVariantMap{{QStringLiteral("type"), QStringLiteral("folder")},
                                     {QStringLiteral("name"), QStringLiteral("Work")},
                                     {QStringLiteral("children"),
                                      QVariantList{entry(QStringLiteral("2"))}}}},
            QStringLiteral("ConnectionOrder"));
    }
    // The menu goes before the manager it was built on. The bundle path, strings, preferences and
    // environment belong to the whole process, so they are cleared here or the next test would
    // inherit them.
    void TearDown() override {
        m_menu.reset();
        m_manager.reset();
        QFLog::setSink(nullptr);
        QFApplicationBundle::setPath(QString());
        QFLocalizedStrings::reload();
        QFPreferences::resetSharedPreferences();
        qunsetenv("XDG_DATA_HOME");
        qunsetenv("XDG_CONFIG_HOME");
    }

    // Comes after the test has written its profiles, order and script items, because the menu is
    // set up from what exists at this moment.
    void makeMenu() {
        m_manager = VPNConnectionManager::manager();
        // The details window and the menu get the same manager, so a connection chosen in one can
        // be compared with the one shown in the other.
        m_details.setConnectionManager(m_manager);
        // No actions are supplied here, and the first test accordingly expects Preferences... to
        // be disabled.
        m_menu = std::make_unique<TolvaneStatusMenu>(m_manager, &m_details,
                                                     TolvaneStatusMenu::Actions{});
        m_menu->setUpMenu();
    }
    // A failed ASSERT returns from this helper only; a caller in a test body carries on with its
    // next line.
    static void writeImage(const QString& path, QColor colour = Qt::darkGreen) {
        QImage image(16, 16, QImage::Format_ARGB32);
        image.fill(colour);
        ASSERT_TRUE(image.save(path, "PNG")) << path.toStdString();
    }
    // Writes frames 0.png to frames-1.png and the three still images. Each frame's red value is
    // ten times its number, so 24 frames end at 230; more than 26 would pass the colour limit of
    // 255.
    void writeIconSet(const QString& name, int frames) {
        const QString folder = m_bundle + QStringLiteral("/Contents/Resources/Menu Icons/") + name +
                               QStringLiteral(".TolvaneMenuIcons");
        QDir().mkpath(folder);
        for (int frame = 0; frame < frames; ++frame) {
            writeImage(folder + QStringLiteral("/%1.png").arg(frame), QColor(frame * 10, 0, 0));
        }
        // The stills are written even when frames is 0, which gives a set that has images but
        // nothing to animate.
        for (const char* still : {"open", "closed", "suspend"}) {
            writeImage(folder + QLatin1Char('/') + QString::fromLatin1(still) +
                       QStringLiteral(".png"));
        }
    }
    // The id is both the profile's folder and its key in the manager. For "1" and "Office" the
    // file names the connection Office and its server vpn1.test.
    void writeProfile(const QString& id, const QString& name) {
        const QString folder = m_root.file(QStringLiteral("data/TolvaneVPP/OstrelleSSL/") + id);
        QDir().mkpath(folder);
        QFile file(folder + QStringLiteral("/config.conf"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("#tolvane name %1\nremote vpn%2.test\n").arg(name, id).toUtf8());
    }
    // Needs makeMenu() first, as m_manager is null until then. The result is null if profile 1 is
    // missing or is of another class.
    std::shared_ptr<OstrelleVPNGUIConnection> office() {
        return std::dynamic_pointer_cast<OstrelleVPNGUIConnection>(
            m_manager->getConnectionById(QStringLiteral("1")));
    }
    // Unchanged copies of a picture share its cache key, so this tells which loaded icon is on
    // show even though the still images all have the same colour and size.
    qint64 shownKey() { return m_menu->shownImage().cacheKey(); }

    // The order of declaration matters: m_bundle is computed from m_root, and m_menu, which holds
    // on to the address of m_details, is destroyed before it.
    TemporaryRoot m_root;
    QString m_bundle = m_root.file(QStringLiteral("RavelockPathmoor.app"));
    std::shared_ptr<VPNConnectionManager> m_manager;
    DetailsWindowController m_details;
    std::unique_ptr<TolvaneStatusMenu> m_menu;
};

TEST_F(TolvaneStatusMenuTest, MenusHoldTheTreeAndTheFixedItemsInOrder) {
    makeMenu();
    EXPECT_EQ(visibleItems(*m_menu->statusItemMenu()),
              (QStringList{QStringLiteral("Connect>"), QStringLiteral("-"),
                           QStringLiteral("[Status: Disconnected]"), QStringLiteral("-"),
                           QStringLiteral("Details..."), QStringLiteral("[Preferences...]"),
                           QStringLiteral("-"), QStringLiteral("Quit Ravelock Pathmoor")}));
    EXPECT_EQ(visibleItems(*m_menu->connectionsMenuSub()),
              (QStringList{QStringLiteral("Connect Office"), QStringLiteral("Work>")}));
    // Index 1 is the folder Work, which follows Office in the saved order.
    const QAction* folder = m_menu->connectionsMenuSub()->actions().at(1);
    EXPECT_EQ(visibleItems(*folder->menu()), QStringList{QStringLiteral("Connect Lab")});
    EXPECT_FALSE(folder->icon().isNull());
    // The title item stays first but is no row: the drop-down opens on the connections.
    EXPECT_EQ(visibleItems(*m_menu->detailsWindowMenu()),
              (QStringList{QStringLiteral("Office"), QStringLiteral("Work>")}));
    // The hidden title still takes index 0 in actions(), so Office is at 1 and Work at 2, although
    // visibleItems() lists them first and second.
    EXPECT_TRUE(m_menu->detailsWindowMenu()->actions().at(0)->text().isEmpty());
    // The item carries the profile's id as its data, which stays unique where two connections
    // share a name.
    EXPECT_EQ(m_menu->detailsWindowMenu()->actions().at(1)->data().toString(), QStringLiteral("1"));
    EXPECT_EQ(m_menu->shownImage().cacheKey(), m_menu->icons().disconnectedMenuIcon().cacheKey());

    // Choosing a drop-down item shows its connection in the details window.
    m_menu->showDetails();
    // Index 2 is Work, and its first child is Lab, whose id is "2".
    m_menu->detailsWindowMenu()->actions().at(2)->menu()->actions().at(0)->trigger();
    EXPECT_EQ(m_details.shownConnectionId(), QStringLiteral("2"));
    EXPECT_EQ(m_details.currentConnection(), m_manager->getConnectionById(QStringLiteral("2")));
}

// A name of 500 characters (a connection's and a folder's) made the Connect submenu as wide as
// the screen, cut off at its edge: shortened in the middle as window titles are, its start and end
// kept, the submenu no wider than half the screen.
TEST_F(TolvaneStatusMenuTest, LongNamesAreShortenedInTheMiddleAsTitlesAre) {
    // The phrase has 35 characters, so 15 copies make 525. Cutting at 500 leaves 14 whole copies
    // and ten characters more, "Head Offic", which is the ending checked below.
    const QString longName =
        QStringLiteral("Head Office Frankfurt backup route ").repeated(15).left(500);
    writeProfile(QStringLiteral("3"), longName);
    // This order replaces the one from SetUp() and must be stored before makeMenu(). The long name
    // reaches the connection through its profile and the folder through its node.
    QFPreferences::userPreferences()->setObject(
        QVariantList{
            entry(QStringLiteral("1")), entry(QStringLiteral("3")),
            QVariantMap{{QStringLiteral("type"), QStringLiteral("folder")},
                        {QStringLiteral("name"), longName},
                        {QStringLiteral("children"), QVariantList{entry(QStringLiteral("2"))}}}},
        QStringLiteral("ConnectionOrder"));
    makeMenu();
    const int half = QGuiApplication::primaryScreen()->availableGeometry().width() / 2;
    QMenu* connect = m_menu->connectionsMenuSub();
    // Widths are measured in the submenu's own font, as the same text takes a different width in
    // another.
    const QFontMetrics metrics(connect->font());
    // Fatal on a wrong count, because the at() calls below need three actions.
    ASSERT_EQ(connect->actions().size(), 3);
    EXPECT_EQ(connect->actions().at(0)->text(), QStringLiteral("Connect Office"));
    for (const QAction* item : {connect->actions().at(1), connect->actions().at(2)}) {
        const QString text = item->text();
        SCOPED_TRACE(text.toStdString());
        EXPECT_LE(metrics.horizontalAdvance(text), half);
        // U+2026 is the single ellipsis character; three full stops would not match.
        EXPECT_TRUE(text.contains(QChar(0x2026)));
        EXPECT_TRUE(text.endsWith(QStringLiteral("Head Offic"))) << "the name's end is kept";
    }
    EXPECT_TRUE(connect->actions().at(1)->text().startsWith(QStringLiteral("Connect Head Office")));
    EXPECT_TRUE(connect->actions().at(2)->text().startsWith(QStringLiteral("Head Office")));
    // The size hint covers the whole row, margins and submenu arrow included, so this asks more
    // than the text widths checked above.
    EXPECT_LE(connect->sizeHint().width(), half) << "room for the submenu beside the menu";

    // The item's title follows the state, and stays shortened.
    const auto connection = m_manager->getConnectionById(QStringLiteral("3"));
    ASSERT_TRUE(connection);
    connection->setState(VPNGUIConnection::Connecting);
    // The new title arrives through the event loop, so the test serves events until it appears
    // instead of reading it straight after setState().
    EXPECT_TRUE(eventuallyServingEvents([&] {
        return connect->actions().at(1)->text().startsWith(QStringLiteral("Disconnect Head"));
    }));
    // "Disconnect" is three letters longer than "Connect", so a name cut to fit the old title
    // could be too wide for this one.
    EXPECT_LE(metrics.horizontalAdvance(connect->actions().at(1)->text()), half);
}

TEST_F(TolvaneStatusMenuTest, LinesAndControlsForEachState) {
    makeMenu();
    const auto connection = office();
    // Both addresses are set once, before the loop, and are expected in every state but
    // Disconnected, where their rows are hidden.
    connection->processLine(QStringLiteral("IPv4Address, 10.213.0.2"), 3);
    connection->processLine(QStringLiteral("ServExternalIPv4Address, 198.18.7.1"), 3);
    struct Case {
        qint64 state;
        bool suspended;
        QStringList head; // the visible items before Details...
    };
    const QString server = QStringLiteral("[Server: 198.18.7.1]");
    const QString address = QStringLiteral("[IP Address: 10.213.0.2]");
    // The cases run in turn on one connection, so each starts from the state the previous one
    // left. Suspend can be chosen only when Connected, and Disconnect not while Disconnecting.
    const Case cases[] = {
        {VPNGUIConnection::Authenticating,
         false,
         {QStringLiteral("Disconnect"), QStringLiteral("[Suspend]"), QStringLiteral("-"),
          QStringLiteral("[Status: Authenticating]"), server, address}},
        {VPNGUIConnection::Connecting,
         false,
         {QStringLiteral("Disconnect"), QStringLiteral("[Suspend]"), QStringLiteral("-"),
          QStringLiteral("[Status: Connecting]"), server, address}},
        {VPNGUIConnection::Connected,
         false,
         {QStringLiteral("Disconnect"), QStringLiteral("Suspend"), QStringLiteral("-"),
          QStringLiteral("[Status: Connected]"), server, address}},
        {VPNGUIConnection::Connected,
         true,
         {QStringLiteral("Disconnect"), QStringLiteral("Resume"), QStringLiteral("-"),
          QStringLiteral("[Status: Connected]"), server, address}},
        {VPNGUIConnection::Disconnecting,
         false,
         {QStringLiteral("[Disconnect]"), QStringLiteral("[Suspend]"), QStringLiteral("-"),
          QStringLiteral("[Status: Disconnecting]"), server, address}},
        {VPNGUIConnection::Disconnected,
         false,
         {QStringLiteral("Connect>"), QStringLiteral("-"),
          QStringLiteral("[Status: Disconnected]")}},
    };
    for (const Case& each : cases) {
        // The flag is set either way: without resume() the Disconnecting case would inherit the
        // suspension from the case before it.
        if (each.suspended) {
            connection->suspend();
        } else {
            connection->resume();
        }
        connection->setState(each.state);
        // Refreshing directly brings the status menu up to date without waiting for events.
        m_menu->refreshGUI();
        const QStringList items = visibleItems(*m_menu->statusItemMenu());
        // The search starts at 3 to pass the first separator. With an active connection that one
        // is at 2 and the next at 6, giving six items; when disconnected they are at 1 and 3,
        // giving three.
        EXPECT_EQ(items.mid(0, items.indexOf(QStringLiteral("-"), 3)), each.head)
            << VPNGUIConnection::stateName(each.state).toStdString() << " "
            << items.join(QLatin1Char('|')).toStdString();
    }
    // The manager retitles the connection's own item as the state changes.
    EXPECT_TRUE(eventuallyServingEvents([&] {
        return m_menu->connectionsMenuSub()->actions().at(0)->text() ==
               QStringLiteral("Connect Office");
    }));
    // The status menu hides its Connect row in this state, but the submenu behind it still exists
    // and its items are still retitled.
    connection->setState(VPNGUIConnection::Authenticating);
    EXPECT_TRUE(eventuallyServingEvents([&] {
        return m_menu->connectionsMenuSub()->actions().at(0)->text() ==
               QStringLiteral("Disconnect Office");
    }));
}

// A connecting connection outranks the rest and animates the icon. Otherwise the suspended icon
// needs every connected one to be suspended: 2 of 2 shows it, 1 of 2 shows the connected icon.
TEST_F(TolvaneStatusMenuTest, IconFollowsTheCountsAndAnimatesWhileConnecting) {
    makeMenu();
    const TolvaneStatusMenu& menu = *m_menu;
    struct Case {
        qint64 connected, connecting, suspended;
        // Points into the menu's loaded icons, so loadMenuIcons() must not run while the table is
        // in use.
        const QPixmap* expected; // null: animating
    };
    const Case cases[] = {
        {2, 0, 2, &menu.icons().suspendedMenuIcon()},
        {2, 0, 1, &menu.icons().connectedMenuIcon()},
        {0, 1, 0, nullptr},
        {1, 1, 1, nullptr},
        {0, 0, 0, &menu.icons().disconnectedMenuIcon()},
    };
    for (const Case& each : cases) {
        m_menu->updateMenuIconWithConnectedCount(each.connected, each.connecting, each.suspended);
        EXPECT_EQ(m_menu->isAnimating(), each.expected == nullptr);
        // Animation begins at frame 0. The loop serves no events between the two animating cases,
        // so the first frame is still expected in the second.
        EXPECT_EQ(shownKey(), each.expected ? each.expected->cacheKey()
                                            : menu.icons().menuIcons().at(0).cacheKey());
    }
    // Four frames: a quarter of a second each; the ticks go round.
    m_menu->updateMenuIconWithConnectedCount(0, 1, 0);
    EXPECT_EQ(m_menu->animationInterval(), 250);
    // Ticks are made by hand, without waiting for the timer. The frames go 1, 2, 3, 0, 1, so the
    // fifth tick shows that the count wraps past the end.
    for (int tick = 1; tick <= 5; ++tick) {
        m_menu->menuTimerUpdate();
        EXPECT_EQ(shownKey(), menu.icons().menuIcons().at(tick % 4).cacheKey());
    }
    // Connected: the timer stops and the connected icon shows.
    m_menu->updateMenuIconWithConnectedCount(1, 0, 0);
    EXPECT_FALSE(m_menu->isAnimating());
    EXPECT_EQ(shownKey(), menu.icons().connectedMenuIcon().cacheKey());
}

TEST_F(TolvaneStatusMenuTest, IconSets) {
    makeMenu();
    EXPECT_FALSE(m_menu->icons().isTemplate());
    EXPECT_EQ(m_menu->icons().menuIcons().size(), 4);

    QFPreferences::userPreferences()->setObject(QStringLiteral("Ostrelle Dark"),
                                                QStringLiteral("MenuBarIcons"));
    // A changed preference is picked up by loading the icons again.
    m_menu->loadMenuIcons();
    EXPECT_TRUE(m_menu->icons().isTemplate());
    EXPECT_EQ(m_menu->icons().menuIcons().size(), 20); // frames 0 to 24: only 0 to 19
    m_menu->updateMenuIconWithConnectedCount(0, 1, 0);
    // One round lasts a second whatever the number of frames: 1000 / 20 is 50 ms, counted from the
    // frames loaded and not from the 24 on disk.
    EXPECT_EQ(m_menu->animationInterval(), 50);

    QFPreferences::userPreferences()->setObject(QStringLiteral("No Such Set"),
                                                QStringLiteral("MenuBarIcons"));
    // An unknown set name falls back to Default, and the template flag goes back with it.
    m_menu->loadMenuIcons();
    EXPECT_FALSE(m_menu->icons().isTemplate());
    EXPECT_TRUE(m_menu->icons().setFolder().endsWith(QStringLiteral("/Default.TolvaneMenuIcons")));

    // A set without frames shows its still image while connecting, and a tick does nothing.
    writeIconSet(QStringLiteral("Still"), 0);
    QFPreferences::userPreferences()->setObject(QStringLiteral("Still"),
                                                QStringLiteral("MenuBarIcons"));
    m_menu->loadMenuIcons();
    // Ends the animation begun above and puts the disconnected image up, which is then the image
    // that has to stay while connecting.
    m_menu->updateMenuIconWithConnectedCount(0, 0, 0);
    m_menu->updateMenuIconWithConnectedCount(0, 1, 0);
    EXPECT_FALSE(m_menu->isAnimating());
    EXPECT_EQ(shownKey(), m_menu->icons().disconnectedMenuIcon().cacheKey());
    m_menu->menuTimerUpdate();
    EXPECT_EQ(shownKey(), m_menu->icons().disconnectedMenuIcon().cacheKey());
}

TEST_F(TolvaneStatusMenuTest, DetailsItemFollowsTheConnectionCount) {
    makeMenu();
    EXPECT_TRUE(m_menu->detailsMenuItem()->isEnabled());
    // The count is passed in directly, so no profile has to be removed: 0 disables the item and 1
    // is enough to enable it again.
    m_menu->updateDetailsMenuWithCount(0);
    EXPECT_FALSE(m_menu->detailsMenuItem()->isEnabled());
    m_menu->updateDetailsMenuWithCount(1);
    EXPECT_TRUE(m_menu->detailsMenuItem()->isEnabled());
}

TEST_F(TolvaneStatusMenuTest, CustomItemsRunTheirScripts) {
    // The script items must be on disk before makeMenu(), which adds their rows.
    const QString items = m_root.file(QStringLiteral("data/TolvaneVPP/MenuItems"));
    QDir().mkpath(items + QStringLiteral("/Backup.tolvanemenuitem"));
    QDir().mkpath(items + QStringLiteral("/Quiet.tolvanemenuitem"));
    QDir().mkpath(items + QStringLiteral("/Empty.tolvanemenuitem")); // no action.scpt: skipped
    const auto write = [](const QString& path, const QByteArray& text) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    };
    // The script leaves its working directory in ran-in and prints "done", so the test can check
    // both where it ran and what result was logged.
    write(items + QStringLiteral("/Backup.tolvanemenuitem/action.scpt"),
          "pwd > ran-in\necho done\n");
    writeImage(items + QStringLiteral("/Backup.tolvanemenuitem/icon.png"));
    write(items + QStringLiteral("/Quiet.tolvanemenuitem/action.scpt"), "true\n");
    write(items + QStringLiteral("/notes.txt"), "not an item\n");
    QStringList logged;
    // The sink keeps a reference to logged, and collects texts of every level.
    QFLog::setSink(
        [&logged](QFLog::Level, const QString&, const QString& text) { logged.append(text); });
    makeMenu();

    const QStringList shown = visibleItems(*m_menu->statusItemMenu());
    const qsizetype first = shown.indexOf(QStringLiteral("[IP Address: N/A]"));
    EXPECT_EQ(first, -1); // hidden without an active connection
    const qsizetype details = shown.indexOf(QStringLiteral("Details..."));
    // Details... is at 7 here, so the four items from 3 are separator, two scripts, separator. A
    // row for Empty or notes.txt would shift this window and fail the comparison.
    QStringList custom = shown.mid(details - 4, 4);
    // Only the two names between the separators are sorted, so the test does not depend on the
    // order in which the folder is listed.
    std::sort(custom.begin() + 1, custom.end() - 1);
    EXPECT_EQ(custom, (QStringList{QStringLiteral("-"), QStringLiteral("Backup"),
                                   QStringLiteral("Quiet"), QStringLiteral("-")}));
    QAction* backup = nullptr;
    for (QAction* action : m_menu->statusItemMenu()->actions()) {
        if (action->text() == QStringLiteral("Backup")) {
            backup = action;
        }
    }
    ASSERT_NE(backup, nullptr);
    EXPECT_FALSE(backup->icon().isNull());
    // The log and the file are read straight afterwards, so the script must have finished by the
    // time trigger() returns.
    backup->trigger();
    EXPECT_TRUE(logged.contains(QStringLiteral("AppleScript returned result: done")));
    QFile ranIn(items + QStringLiteral("/ran-in"));
    ASSERT_TRUE(ranIn.open(QIODevice::ReadOnly));
    // The canonical path has links resolved, and trimming removes the newline that pwd adds.
    EXPECT_EQ(QString::fromUtf8(ranIn.readAll()).trimmed(), QDir(items).canonicalPath());

    // Backup's result has to go first, or the check below would find it. A script without output
    // and an item that does not exist must both leave no such line.
    logged.clear();
    m_menu->customMenuItemAction(QStringLiteral("Quiet.tolvanemenuitem"));
    m_menu->customMenuItemAction(QStringLiteral("Gone.tolvanemenuitem"));
    EXPECT_TRUE(logged.filter(QStringLiteral("AppleScript")).isEmpty());
}

} // namespace
