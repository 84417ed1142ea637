// The details window over a connection manager of the test's own profiles: which connection it
// shows, what a refresh, a sample and a log change do, the routes' height and saving the log.
#include "app/interface/details/DetailsWindowController.h"

#include "app/core/connections/OstrelleVPNGUIConnection.h"
#include "app/core/connections/VPNConnectionManager.h"
#include "app/core/support/QFAlerts.h"
#include "app/core/support/QFApplicationBundle.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "app/interface/details/DetailsWinGraphView.h"
#include "app/interface/menu/QtMenuObjectMenus.h"
#include "framework/config/QFVPNConfiguration.h"
#include "framework/config/preferences/QFPreferences.h"
#include "framework/core/QFFileDescriptor.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/interface/prompts/PromptTestSupport.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QThread>
#include <QToolButton>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Drives the details window with real connections, read from profile files in a temporary data
// folder. makeConnections() writes the profiles, creates the manager over them, hands it to the
// window and fills the menu; showWindowWithMenu() then decides which connection is shown. The
// tests change a connection's state or log and call the window's update methods themselves,
// passing the connection concerned, then read the result from the fields, the log view and the
// graph. Profiles have to be on disk before the manager is created, and the manager has to be set
// before the window is shown.
class DetailsWindowControllerTest : public ::testing::Test {
protected:
    DetailsWindowControllerTest() { ensureOffscreenApplication(); }

    void SetUp() override {
        // Both folders are moved into the temporary root before preferences or a manager are
        // created, so neither the profiles nor the settings of the user running the tests are
        // touched.
        qputenv("XDG_DATA_HOME", m_root.file(QStringLiteral("data")).toUtf8());
        qputenv("XDG_CONFIG_HOME", m_root.file(QStringLiteral("config")).toUtf8());
        QFPreferences::resetSharedPreferences();
        QFAlerts::clearRecorded();
        // The build's bundle: its string table and images.
        QFApplicationBundle::setPath(QString::fromLatin1(PATHMOOR_APP_BUNDLE));
        QFLocalizedStrings::reload();
    }
    // Runs while the window, the menu and the manager still exist; they are destroyed with the
    // fixture, after this method.
    void TearDown() override {
        QFApplicationBundle::setPath(QString());
        QFLocalizedStrings::reload();
        QFAlerts::clearRecorded();
        QFPreferences::resetSharedPreferences();
        qunsetenv("XDG_DATA_HOME");
        qunsetenv("XDG_CONFIG_HOME");
    }

    /// Profiles 1 ("Office") and 2 ("Lab"), the manager over them, and a drop-down menu with a
    /// folder holding the second, as the connection tree builds it.
    void makeConnections() {
        // Written first, because the manager finds its connections from these files.
        writeProfile(QStringLiteral("1"), QStringLiteral("Office"));
        writeProfile(QStringLiteral("2"), QStringLiteral("Lab"));
        m_manager = VPNConnectionManager::manager();
        m_window.setConnectionManager(m_manager);
        // Carries no connection id, which a later test uses as the item that must do nothing when
        // chosen.
        m_menu.addAction(QString()); // the drop-down's title item
        m_menu.addAction(QStringLiteral("Office"))->setData(QStringLiteral("1"));
        // Lab sits one level down, so an item inside a folder is covered as well as one at the
        // top.
        QMenu* folder = m_menu.addMenu(QStringLiteral("Work"));
        folder->addAction(QStringLiteral("Lab"))->setData(QStringLiteral("2"));
    }
    // The id becomes the folder name and part of the host, the name goes into a comment line of
    // the configuration. Id 2 and name Lab give the folder OstrelleSSL/2 with "#tolvane name Lab"
    // and "remote vpn2.test". Both arguments go into one arg() call, so a "%2" within a name would
    // not be replaced.
    void writeProfile(const QString& id, const QString& name) {
        const QString folder = m_root.file(QStringLiteral("data/TolvaneVPP/OstrelleSSL/") + id);
        QDir().mkpath(folder);
        QFile file(folder + QStringLiteral("/config.conf"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("#tolvane name %1\nremote vpn%2.test\n").arg(name, id).toUtf8());
    }
    // The cast gives access to processLine(), through which the tests feed in session data. The
    // result is null if the manager's connection is of another type.
    std::shared_ptr<OstrelleVPNGUIConnection> connection(const QString& id) {
        return std::dynamic_pointer_cast<OstrelleVPNGUIConnection>(
            m_manager->getConnectionById(id));
    }
    // Looks at the top level and one level of folders, which is as deep as makeConnections()
    // builds. Returns null if no item carries the id.
    QAction* itemFor(const QString& id) {
        for (QAction* action : m_menu.actions()) {
            // An item without a submenu is wrapped in a list of its own, so the loop below treats
            // both kinds alike.
            const QList<QAction*> inner =
                action->menu() ? action->menu()->actions() : QList<QAction*>{action};
            for (QAction* each : inner) {
                if (each->data().toString() == id) {
                    return each;
                }
            }
        }
        return nullptr;
    }
    // Returns a std::string because a failed comparison then prints readable text. The field name
    // has to exist in the window, since the result of the lookup is used at once.
    std::string text(const char* field) {
        return m_window.field(QString::fromLatin1(field))->text().toStdString();
    }

    // Members are destroyed in reverse order: the window goes before the menu and the manager it
    // was given, and the temporary folder goes last.
    TemporaryRoot m_root;
    std::shared_ptr<VPNConnectionManager> m_manager;
    QMenu m_menu;
    DetailsWindowController m_window;
};

// No profile was written, so the manager has no connection to offer and the status keeps its
// placeholder.
TEST_F(DetailsWindowControllerTest, RefreshWithoutConnectionsChangesNothing) {
    m_manager = VPNConnectionManager::manager();
    m_window.setConnectionManager(m_manager);
    m_window.showWindowWithMenu(&m_menu);
    EXPECT_EQ(m_window.currentConnection(), nullptr);
    EXPECT_EQ(text("statusField"), "N/A");
}

TEST_F(DetailsWindowControllerTest, ShowsTheFirstConnectionAndOnlyTheOneShown) {
    makeConnections();
    m_window.showWindowWithMenu(&m_menu);
    const auto office = connection(QStringLiteral("1"));
    const auto lab = connection(QStringLiteral("2"));
    // The window must take the manager's first connection. Which profile that is, is not assumed:
    // the test works out the shown one and the other from the result.
    ASSERT_EQ(m_window.currentConnection(), m_manager->connections().constFirst());
    const auto shown =
        std::dynamic_pointer_cast<OstrelleVPNGUIConnection>(m_window.currentConnection());
    const auto other = shown == office ? lab : office;
    EXPECT_EQ(text("statusField"), "Disconnected");
    EXPECT_EQ(text("clientIPField"), "N/A");
    EXPECT_EQ(text("routesField"), "N/A");

    // Another connection's sample, log change and refresh change nothing.
    other->processLine(QStringLiteral("IPv4Address, 10.1.0.2"), 3);
    other->setState(VPNGUIConnection::Authenticating);
    // The update methods are called directly with the connection that is not shown; the window has
    // to compare it with its own and leave the fields, graph and log alone.
    m_window.updateDataForConnection(other);
    m_window.trafficRateUpdateInRate(4096, 2048, other);
    m_window.logChanged(0, QString(), other);
    EXPECT_EQ(m_window.currentConnection(), shown);
    EXPECT_EQ(text("statusField"), "Disconnected");
    EXPECT_EQ(text("dataRateInField"), "In:    0 B/s");
    EXPECT_EQ(m_window.graphView()->getMaxRate(), 0);
    EXPECT_FALSE(m_window.logTextField()->toPlainText().contains(QStringLiteral("10.1.0.2")));

    // The shown connection's sample moves the rates, the graph and its axis.
    m_window.trafficRateUpdateInRate(4096, 100, shown);
    // 4096 / 1024 = 4.0. The same sample is the larger of the two rates, so it also becomes the
    // graph's scale and the upper label of its axis.
    EXPECT_EQ(text("dataRateInField"), "In:  4.0 KB/s");
    EXPECT_EQ(m_window.graphView()->trafficRatesIn().last(), 4096.0);
    EXPECT_EQ(text("graphAxisMax"), " 4.0 KB");
    EXPECT_EQ(text("graphAxisMin"), "0");
}

TEST_F(DetailsWindowControllerTest, ChoosingAnItemShowsItsConnection) {
    makeConnections();
    m_window.showWindowWithMenu(&m_menu);
    const auto lab = connection(QStringLiteral("2"));
    // This data arrives while Lab may not be on show, so choosing it has to fill the window from
    // what the connection has kept, not from updates seen by the window.
    lab->processLine(QStringLiteral("IPv4Address, 10.1.0.2"), 3);
    lab->setState(VPNGUIConnection::Authenticating);

    m_window.onConfigMenuChange(itemFor(QStringLiteral("2")));
    EXPECT_EQ(m_window.currentConnection(), lab);
    EXPECT_EQ(m_window.shownConnectionId(), QStringLiteral("2"));
    EXPECT_EQ(m_window.findChild<QToolButton*>(QStringLiteral("connDropDownMenu"))->text(),
              QStringLiteral("Lab"));
    EXPECT_EQ(text("statusField"), "Authenticating");
    EXPECT_EQ(text("clientIPField"), "10.1.0.2");
    // No DNS or WINS line was processed for this connection, so both stay at the placeholder
    // although the address is known.
    EXPECT_EQ(text("dnsField"), "N/A");
    EXPECT_EQ(text("winsField"), "N/A");
    EXPECT_TRUE(m_window.logTextField()->toPlainText().contains(QStringLiteral("10.1.0.2")));

    // An item without a connection id does nothing; one whose connection is gone falls back to
    // the first active connection.
    m_window.onConfigMenuChange(m_menu.actions().constFirst());
    EXPECT_EQ(m_window.currentConnection(), lab);
    // The menu item keeps its id "1" after the connection is gone, so the lookup finds nothing and
    // the window has to fall back to Lab, the only connection left.
    m_manager->removeConnectionById(QStringLiteral("1"));
    m_window.onConfigMenuChange(itemFor(QStringLiteral("1")));
    EXPECT_EQ(m_window.currentConnection(), lab);
    EXPECT_EQ(m_window.shownConnectionId(), QStringLiteral("2"));
}

// The drop-down shows the shown connection's name as it is now: a rename in the editor reaches
// it as it reaches the drop-down's menu, and a rename of another connection leaves it alone.
TEST_F(DetailsWindowControllerTest, TheDropDownFollowsARenameOfTheConnectionItShows) {
    // makeConnections() is not used here, because its hand-made menu would not be retitled by a
    // rename.
    writeProfile(QStringLiteral("1"), QStringLiteral("Office"));
    writeProfile(QStringLiteral("2"), QStringLiteral("Lab"));
    m_manager = VPNConnectionManager::manager();
    m_window.setConnectionManager(m_manager);
    // The drop-down's menu as the connection tree builds and retitles it.
    QMenu menu;
    menu.addAction(QString())->setVisible(false);
    QtMenuObjectMenus::Actions actions;
    // Links a chosen item to the window, so that trigger() below takes the same way as a user's
    // click.
    actions.showDetails = [this](QAction* item) { m_window.onConfigMenuChange(item); };
    const auto tree = m_manager->createMenuStructure(
        nullptr, nullptr, std::make_shared<QtMenuObjectMenu>(&menu),
        std::make_shared<QtMenuObjectMenus>(std::move(actions), QPixmap()));
    m_window.showWindowWithMenu(&menu);
    const auto* dropDown = m_window.findChild<QToolButton*>(QStringLiteral("connDropDownMenu"));
    // Searches the menu afresh on each call and keeps no pointer to an item across a rename. The
    // cast on the last return gives both returns the same type, which the lambda's deduced return
    // type requires.
    const auto item = [&](const QString& id) {
        for (QAction* action : menu.actions()) {
            if (action->data().toString() == id) {
                return action;
            }
        }
        return static_cast<QAction*>(nullptr);
    };
    ASSERT_NE(item(QStringLiteral("1")), nullptr);
    item(QStringLiteral("1"))->trigger();
    ASSERT_EQ(dropDown->text(), QStringLiteral("Office"));

    const auto rename = [&](const QString& id, const QString& name) {
        const auto renamed = m_manager->getConnectionById(id);
        // Has to be read before the edit: connectionEdited() needs the old name, and afterwards
        // the connection only knows the new one.
        const QString oldName = renamed->getName();
        renamed->editVPNConfiguration([&](QFVPNConfiguration& configuration) {
            configuration.setMetaCommand(QStringLiteral("name"), {name});
        });
        m_manager->connectionEdited(*renamed, oldName);
    };
    rename(QStringLiteral("1"), QStringLiteral("Head Office"));
    // The new title may arrive through the event loop, so the test serves events until it is
    // there.
    EXPECT_TRUE(eventuallyServingEvents([&] {
        return dropDown->text() == QStringLiteral("Head Office");
    })) << dropDown->text().toStdString();
    rename(QStringLiteral("2"), QStringLiteral("Research Lab"));
    // Waits until the rename has reached the menu. Only then does an unchanged drop-down show that
    // the other connection's rename was left out.
    EXPECT_TRUE(eventuallyServingEvents(
        [&] { return item(QStringLiteral("2"))->text() == QStringLiteral("Research Lab"); }));
    EXPECT_EQ(dropDown->text(), QStringLiteral("Head Office"));
    rename(QStringLiteral("1"), QStringLiteral("R&D"));
    // Qt takes a single & in a button's text as the mark of a shortcut key; doubled, it is drawn
    // as one &.
    EXPECT_TRUE(eventuallyServingEvents([&] { return dropDown->text() == QStringLiteral("R&&D"); }))
        << "a shortcut mark is shown as written: " << dropDown->text().toStdString();
}

// Log lines wrap at the window's edge, a long one between its words and a line of one long word
// anywhere: nothing is cut off to the right.
TEST_F(DetailsWindowControllerTest, LogLinesWrapAtTheWindowsEdge) {
    makeConnections();
    m_window.showWindowWithMenu(&m_menu);
    // The log is brought up before the lines are measured, since where they wrap depends on the
    // width of its view.
    m_window.showLog();
    const auto shown = m_window.currentConnection();
    shown->appendToLog(0,
                       QStringLiteral("Attempting to establish a connection to the remote "
                                      "server vpn-gateway-2.frankfurt-datacentre.example.com:443 "
                                      "through the HTTP proxy proxy.example.com:3128"));
    // 300 letters without a space offer no word boundary, so this line fits only if it may be
    // broken within a word.
    shown->appendToLog(0, QStringLiteral("Token ") + QString(300, QLatin1Char('f')));
    m_window.logChanged(0, QString(), shown);
    QPlainTextEdit* log = m_window.logTextField();
    EXPECT_EQ(log->horizontalScrollBar()->maximum(), 0) << "nothing lies beyond the right edge";
    const QTextDocument* document = log->document();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        if (block.text().contains(QStringLiteral("remote")) ||
            block.text().contains(QStringLiteral("Token"))) {
            // A block is one log line and its layout holds the rows it is drawn in, so more than
            // one row means it was wrapped.
            EXPECT_GT(block.layout()->lineCount(), 1) << block.text().toStdString();
        }
        // The scroll bar above speaks for the document as a whole; this checks each drawn row
        // against the visible width.
        for (int line = 0; line < block.layout()->lineCount(); ++line) {
            EXPECT_LE(block.layout()->lineAt(line).naturalTextWidth(), log->viewport()->width());
        }
    }
}

TEST_F(DetailsWindowControllerTest, RoutesHeightRule) {
    // Two routes share a row of 14, and there is at least one row: 3 routes need 2 rows, 28, and 5
    // need 3 rows, 42. No routes still need 14, for the "N/A".
    const std::pair<qsizetype, int> table[] = {{0, 14}, {1, 14}, {2, 14}, {3, 28},
                                               {4, 28}, {5, 42}, {6, 42}};
    for (const auto& [routes, height] : table) {
        EXPECT_EQ(DetailsWindowController::routesHeightForRouteCount(routes), height) << routes;
    }

    makeConnections();
    m_window.showWindowWithMenu(&m_menu);
    const auto shown =
        std::dynamic_pointer_cast<OstrelleVPNGUIConnection>(m_window.currentConnection());
    // Three routes, so the field has to grow to two rows.
    for (const char* route :
         {"10.1.0.0, 255.255.0.0", "10.2.0.0, 255.255.255.0", "192.168.7.0, 255.255.255.128"}) {
        shown->processLine(QStringLiteral("IPv4Route, ") + QString::fromLatin1(route), 3);
    }
    shown->setState(VPNGUIConnection::Authenticating);
    m_window.updateDataForConnection(shown);
    EXPECT_EQ(m_window.field(QStringLiteral("routesField"))->height(), 28);
    // Three entries joined by ", " contain it twice, so no entry may itself contain that
    // separator, as the raw input lines do.
    EXPECT_EQ(QString::fromStdString(text("routesField")).count(QStringLiteral(", ")), 2);

    // Disconnected again: every session field is "N/A", the totals 0 and the graph reset.
    m_window.trafficRateUpdateInRate(900, 900, shown);
    shown->setState(VPNGUIConnection::Disconnected);
    m_window.updateDataForConnection(shown);
    EXPECT_EQ(m_window.field(QStringLiteral("routesField"))->height(), 14);
    EXPECT_EQ(text("routesField"), "N/A");
    EXPECT_EQ(text("bytesInField"), " 0.0 bytes");
    EXPECT_EQ(text("tunTapBytesInField"), " 0.0 bytes");
    // The sample of 900 had raised the scale to 1024, so 0 shows that the samples were really
    // dropped.
    EXPECT_EQ(m_window.graphView()->getMaxRate(), 0);
}

TEST_F(DetailsWindowControllerTest, LogFollowsItsEndUnlessScrolledIntoTheMiddle) {
    makeConnections();
    m_window.showWindowWithMenu(&m_menu);
    m_window.showLog();
    const auto shown = m_window.currentConnection();
    // Enough lines to overflow the view; without a scroll range, top, middle and end would be the
    // same position.
    for (int line = 0; line < 300; ++line) {
        shown->appendToLog(0, QStringLiteral("line %1").arg(line));
    }
    m_window.logChanged(0, QString(), shown);
    QScrollBar* scroller = m_window.logTextField()->verticalScrollBar();
    ASSERT_GT(scroller->maximum(), 0);
    EXPECT_EQ(scroller->value(), scroller->maximum());

    const int middle = scroller->maximum() / 2;
    // Someone reading in the middle must keep their place when a line is added.
    scroller->setValue(middle);
    shown->appendToLog(0, QStringLiteral("one more"));
    m_window.logChanged(0, QString(), shown);
    EXPECT_EQ(scroller->value(), middle);

    // The very top does not count as the middle: from here the next change takes the view to the
    // end again.
    scroller->setValue(0);
    shown->appendToLog(0, QStringLiteral("and another"));
    m_window.logChanged(0, QString(), shown);
    EXPECT_EQ(scroller->value(), scroller->maximum());

    m_window.clearLog();
    // Here the change is announced with -1, not with the 0 used for an added line, and the view
    // has to end up empty.
    m_window.logChanged(-1, QString(), shown);
    EXPECT_TRUE(m_window.logTextField()->toPlainText().isEmpty());
}

TEST_F(DetailsWindowControllerTest, SavingTheLog) {
    makeConnections();
    m_window.showWindowWithMenu(&m_menu);
    const auto shown = m_window.currentConnection();
    shown->appendToLog(0, QStringLiteral("Gruß aus dem Tunnel"));
    QString suggested;
    QString chosen;
    // Stands in for the file dialog. It reads chosen anew at each call, so the test changes the
    // answer by assigning to it; the empty string it starts with means the user cancelled.
    m_window.setSavePanel([&](const QString& name, const QString&) {
        suggested = name;
        return chosen;
    });

    // Cancelled: nothing written.
    m_window.saveLog();
    EXPECT_EQ(suggested, shown->getName() + QStringLiteral(" Log.txt"));
    EXPECT_TRUE(QFAlerts::shown().isEmpty());

    // Over an existing file: replaced whole, UTF-8, mode 0644.
    chosen = m_root.file(QStringLiteral("saved.txt"));
    {
        QFile old(chosen);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("an older, much longer log that must not survive in part\n");
        // These permissions are 0701, unlike the 0644 expected later, so a save that kept the old
        // file's mode would be noticed.
        ASSERT_TRUE(old.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                       QFileDevice::ExeOwner | QFileDevice::ExeOther));
    }
    // What happens to the old file is watched: it is never removed or rewritten in place, only
    // replaced by a finished new file renamed over it.
    const QFFileDescriptor watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    // The folder is watched, not the file, because a rename over the file is reported as
    // IN_MOVED_TO on the folder. The watch starts after the old file was written, so the test's
    // own writing does not show up.
    ASSERT_GE(::inotify_add_watch(watch.get(), QFile::encodeName(m_root.path()).constData(),
                                  IN_DELETE | IN_MODIFY | IN_MOVED_TO | IN_OPEN),
              0);
    m_window.saveLog();
    QStringList events;
    // The events are read in place through an inotify_event pointer, so the buffer needs that
    // type's alignment.
    alignas(inotify_event) char buffer[8192];
    // The descriptor does not block: once the queued events are used up, read() returns -1 and the
    // loop ends. One read can deliver several events, which the inner loop walks through.
    for (ssize_t length = 0; (length = ::read(watch.get(), buffer, sizeof buffer)) > 0;) {
        for (ssize_t offset = 0; offset < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            // Events under other names, such as those of the new file before its rename, are not
            // counted.
            if (event->len > 0 && QString::fromUtf8(event->name) == QStringLiteral("saved.txt")) {
                // Only four kinds were asked for, so a named event that is none of the first three
                // is the rename.
                events.append(event->mask & IN_DELETE   ? QStringLiteral("delete")
                              : event->mask & IN_MODIFY ? QStringLiteral("modify")
                              : event->mask & IN_OPEN   ? QStringLiteral("open")
                                                        : QStringLiteral("moved in"));
            }
            // An event is a fixed header followed by len bytes of name, padding included, so the
            // step differs from event to event.
            offset += ssize_t(sizeof(inotify_event)) + event->len;
        }
    }
    EXPECT_EQ(events, QStringList{QStringLiteral("moved in")});
    // Opened only after the events were read, as this would otherwise add an "open" of its own.
    QFile saved(chosen);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(saved.readAll()), shown->getLogAsString());
    struct stat status {};
    ASSERT_EQ(::stat(chosen.toLocal8Bit().constData(), &status), 0);
    // The mask removes the file type from st_mode and keeps the permission bits together with the
    // setuid, setgid and sticky bits.
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_TRUE(QFAlerts::shown().isEmpty());

    // A folder that cannot hold the file (it is a file): an alert, and nothing else changes.
    chosen = m_root.file(QStringLiteral("saved.txt/inner.txt"));
    m_window.saveLog();
    ASSERT_EQ(QFAlerts::shown().size(), 1);
    EXPECT_EQ(QFAlerts::shown().constFirst().title, QStringLiteral("The file could not be saved."));
    EXPECT_TRUE(QFAlerts::shown().constFirst().text.contains(chosen));
    // The file saved before still has its full length, so the failed save did not touch it.
    EXPECT_EQ(QFile(m_root.file(QStringLiteral("saved.txt"))).size(),
              shown->getLogAsString().toUtf8().size());
}

TEST_F(DetailsWindowControllerTest, CallsFromAConnectionsThreadChangeTheWindowOnTheGUIThread) {
    makeConnections();
    m_window.showWindowWithMenu(&m_menu);
    const auto shown = m_window.currentConnection();
    ASSERT_TRUE(shown);
    // Recorded where the change happens: a direct connection runs in the thread that changed
    // the log view.
    std::mutex writersLock; // guards writers
    QList<QThread*> writers;
    // Without a receiver object the lambda runs directly in the thread that emits the signal,
    // which is what makes currentThread() name the thread that changed the text.
    QObject::connect(m_window.logTextField(), &QPlainTextEdit::textChanged, [&] {
        const std::scoped_lock lock(writersLock);
        writers.append(QThread::currentThread());
    });
    std::atomic<bool> done{false};
    // Calls all three update methods from outside the GUI thread. done is set last, so it is true
    // only once each of them has returned.
    std::thread connectionThread([&] {
        shown->appendToLog(0, QStringLiteral("from the connection's thread"));
        m_window.logChanged(0, QString(), shown);
        m_window.updateDataForConnection(shown);
        m_window.trafficRateUpdateInRate(2048, 1024, shown);
        done = true;
    });
    // The calls wait for the GUI thread, which goes on serving them here.
    const bool finished = eventuallyServingEvents([&] { return done.load(); });
    // Joining before the events were served would block the GUI thread while the other thread
    // waits for it. The join also has to come before the assertion below, because leaving the test
    // with a joinable std::thread ends the process.
    connectionThread.join();
    ASSERT_TRUE(finished);
    const std::scoped_lock lock(writersLock);
    // Without a recorded change the loop below would pass without checking anything.
    ASSERT_FALSE(writers.isEmpty());
    for (QThread* writer : std::as_const(writers)) {
        EXPECT_EQ(writer, QCoreApplication::instance()->thread());
    }
    EXPECT_TRUE(m_window.logTextField()->toPlainText().contains(
        QStringLiteral("from the connection's thread")));
    // The graph is checked by its last sample, since the recorded threads cover only the log view.
    EXPECT_EQ(m_window.graphView()->trafficRatesIn().constLast(), 2048.0);
}

} // namespace
