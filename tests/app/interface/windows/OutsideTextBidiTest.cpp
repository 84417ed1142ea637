// Names with directional controls read as written wherever the application shows them: a
// right-to-left override (U+202E) in a connection's name once showed the name, and the words
// after it, reversed. A table of names through each widget that shows a name, offscreen, and the
// rule itself; a right-to-left name keeps its own order inside an isolate.
#include "app/core/connections/VPNConnectionManager.h"
#include "app/core/connections/VPNGUIConnection.h"
#include "app/core/menu/MenuObject.h"
#include "app/core/support/QFApplicationBundle.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "app/interface/details/DetailsWindowController.h"
#include "app/interface/menu/TolvaneStatusMenu.h"
#include "app/interface/preferences/PreferencesConnectionsView.h"
#include "app/interface/preferences/connections/ConnectionsDeleteConfirmation.h"
#include "app/interface/preferences/connections/ConnectionsOutlineView.h"
#include "app/interface/prompts/UsernamePasswordWindowController.h"
#include "app/interface/windows/OutsideText.h"
#include "tests/app/interface/prompts/PromptTestSupport.h"

#include <QAbstractItemDelegate>
#include <QAction>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QWindow>

namespace {

// One row of the table: `written` goes into a profile or straight to OutsideText, and `shown` is
// compared with the result. The label only names the row in a failure's trace.
struct Name {
    const char* label;
    QString written; ///< as the profile holds it
    QString shown;   ///< what reads as written
};

// U+2068 opens an isolate whose direction comes from its first strong character, and U+2069 closes
// it. Text inside the pair cannot reorder the words around it.
const QString kIsolateStart = QStringLiteral("\u2068");
const QString kIsolateEnd = QStringLiteral("\u2069");

const Name kNames[] = {
    {"right-to-left override", QStringLiteral("Office\u202Egpj.exe"),
     QStringLiteral("Officegpj.exe")},
    {"left-to-right override", QStringLiteral("\u202DLab\u202C"), QStringLiteral("Lab")},
    {"embedding left open", QStringLiteral("Head \u202BOffice"), QStringLiteral("Head Office")},
    {"isolates left open", QStringLiteral("\u2067Lab \u2066North"), QStringLiteral("Lab North")},
    {"a Hebrew name", QStringLiteral("\u05DE\u05E9\u05E8\u05D3 Office"),
     kIsolateStart + QStringLiteral("\u05DE\u05E9\u05E8\u05D3 Office") + kIsolateEnd},
    {"an Arabic name behind an override", QStringLiteral("\u202E\u0645\u0643\u062A\u0628"),
     kIsolateStart + QStringLiteral("\u0645\u0643\u062A\u0628") + kIsolateEnd},
    {"marks are letters, not controls", QStringLiteral("Lab\u200F 2"),
     kIsolateStart + QStringLiteral("Lab\u200F 2") + kIsolateEnd},
    {"a plain name", QStringLiteral("Office"), QStringLiteral("Office")},
};

TEST(OutsideTextBidiRule, ControlsGoAndRightToLeftTextIsIsolated) {
    for (const Name& name : kNames) {
        SCOPED_TRACE(name.label);
        EXPECT_EQ(OutsideText::forDisplay(name.written), name.shown);
        // No name in the table holds an ampersand, so the suffix supplies one: "Office & Co" must
        // come back as "Office && Co", with the same treatment of controls as forDisplay gives.
        EXPECT_EQ(OutsideText::forMenu(name.written + QStringLiteral(" & Co")),
                  OutsideText::forDisplay(name.written + QStringLiteral(" & Co"))
                      .replace(QStringLiteral("&"), QStringLiteral("&&")));
        EXPECT_EQ(OutsideText::forWindowTitle(name.written), name.shown);
    }
}

/// What a menu item or a button shows for its text (a "&&" is one "&").
QString withoutMnemonics(QString text) {
    // Only pairs are folded, so a single "&" left in an item's text stays and makes the comparison
    // fail.
    return text.replace(QStringLiteral("&&"), QStringLiteral("&"));
}

// Gives each test a data folder under m_root and the application's real strings, so a profile
// written to disk can be followed through the manager to the widgets.
class OutsideTextBidiTest : public PromptTest {
protected:
    void SetUp() override {
        PromptTest::SetUp();
        qputenv("XDG_DATA_HOME", m_root.file(QStringLiteral("data")).toUtf8());
        QFApplicationBundle::setPath(QString::fromLatin1(PATHMOOR_APP_BUNDLE));
        // The strings are reloaded after the bundle's path changes, here and in TearDown; the
        // other order would read them by the old path.
        QFLocalizedStrings::reload();
    }
    void TearDown() override {
        QFApplicationBundle::setPath(QString());
        QFLocalizedStrings::reload();
        qunsetenv("XDG_DATA_HOME");
        PromptTest::TearDown();
    }
    void writeProfile(const QString& name) {
        const QString folder = m_root.file(QStringLiteral("data/TolvaneVPP/OstrelleSSL/1"));
        // The whole data folder goes first, so each round finds one connection. Its folder's name,
        // "1", is the id by which the test looks it up.
        QDir(m_root.file(QStringLiteral("data"))).removeRecursively();
        QDir().mkpath(folder);
        QFile file(folder + QStringLiteral("/config.conf"));
        // A failed ASSERT leaves only this function, which is why the caller wraps the call in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("#tolvane name %1\nremote vpn.test\n").arg(name).toUtf8());
    }
};

TEST_F(OutsideTextBidiTest, EveryWidgetThatNamesAConnectionShowsItAsWritten) {
    for (const Name& name : kNames) {
        SCOPED_TRACE(name.label);
        ASSERT_NO_FATAL_FAILURE(writeProfile(name.written));
        const auto manager = VPNConnectionManager::manager();
        const auto connection = manager->getConnectionById(QStringLiteral("1"));
        ASSERT_TRUE(connection);
        // The controls must survive the reading of the profile; if they were lost there, the
        // checks on the widgets below would prove nothing.
        ASSERT_EQ(connection->getName(), name.written);

        // The status menu's item and the details window's drop-down.
        DetailsWindowController details;
        details.setConnectionManager(manager);
        TolvaneStatusMenu menu(manager, &details, TolvaneStatusMenu::Actions{});
        menu.setUpMenu();
        const QList<QAction*> connect = menu.connectionsMenuSub()->actions();
        ASSERT_EQ(connect.size(), 1);
        // The whole localised sentence is put through forDisplay, so the test does not depend on
        // its wording. The next check looks for the override itself and does not lean on
        // forDisplay.
        EXPECT_EQ(withoutMnemonics(connect.at(0)->text()),
                  OutsideText::forDisplay(QFLocalizedStrings::textNamingConnection(
                      QStringLiteral("CONNECT"), name.written)));
        EXPECT_FALSE(connect.at(0)->text().contains(QStringLiteral("\u202E")));
        // The connection's item is the second one in this menu.
        QAction* item = menu.detailsWindowMenu()->actions().at(1);
        details.showWindowWithMenu(menu.detailsWindowMenu());
        details.onConfigMenuChange(item);
        EXPECT_EQ(withoutMnemonics(
                      details.findChild<QToolButton*>(QStringLiteral("connDropDownMenu"))->text()),
                  name.shown);
        details.close();

        // The login prompt's title.
        const auto delegate = std::make_shared<RecordingPromptDelegate>();
        delegate->name = name.written;
        UsernamePasswordWindowController login;
        login.setDelegate(delegate, QStringLiteral("auth_token_login"));
        (void)login.winId();
        // windowHandle() is null until the native window exists, which the call to winId() brings
        // about. The handle's title is the one Qt passes on to the desktop.
        EXPECT_EQ(login.windowHandle()->title(), name.shown);
        login.cancelButtonClicked();

        // The Connections pane's row and its delete sheet, which names it inside a sentence.
        QWidget window;
        PreferencesConnectionsView::Services services;
        services.manager = manager;
        const auto tree = manager->createMenuStructure(nullptr, nullptr, nullptr, nullptr);
        const auto pane =
            PreferencesConnectionsView::createViewWithParentWindow(&window, std::move(services));
        pane->update();
        ConnectionsOutlineView* list = pane->accountList();
        ASSERT_EQ(list->topLevelItemCount(), 1);
        const QModelIndex row =
            list->model()->index(0, ConnectionsOutlineView::kNameColumn, QModelIndex());
        const auto* rows = qobject_cast<QStyledItemDelegate*>(list->itemDelegateForIndex(row));
        ASSERT_NE(rows, nullptr);
        // The model's data goes through the delegate's displayText(), the step that decides what
        // is painted. The edit role, checked next, must keep the raw name, or an edit would save a
        // name without its controls.
        EXPECT_EQ(rows->displayText(row.data(), QLocale()), name.shown);
        EXPECT_EQ(row.data(Qt::EditRole).toString(), name.written)
            << "what an edit starts from is the name itself";
        const auto texts = ConnectionsDeleteConfirmation::textsForSelection(
            {tree->getSubObjects().constFirst()}, *manager);
        // The cleaned name is sought between its quotes, so any isolates have to sit inside them.
        EXPECT_TRUE(texts.message.contains(QStringLiteral("'%1'").arg(name.shown)))
            << texts.message.toStdString();
    }
}

} // namespace
