// Text that comes from outside (a server's challenge and address, a connection's or a folder's
// name, a certificate's host) is shown exactly as written by every widget that shows it: a table
// of texts that read as markup, shortcut marks or title placeholders, through each widget in
// turn, compared with what the widget puts on screen by Qt's own rules. Names with directional
// controls read as written too: a right-to-left override (U+202E) in a connection's name once
// showed the name, and the words after it, reversed, in alerts, the trust panel and the windows
// that name a server. And a name of any length fits the screen in each window that shows it: a
// name of 500 characters once made a prompt's title, and the prompt, wider than the screen.
#include "app/core/certificates/Certificate.h"
#include "app/core/connections/VPNConnectionManager.h"
#include "app/core/connections/VPNGUIConnection.h"
#include "app/core/menu/MenuObject.h"
#include "app/core/support/OutsideText.h"
#include "app/core/support/QFAlerts.h"
#include "app/core/support/QFApplicationBundle.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "app/interface/certificates/CertificateTrustDialog.h"
#include "app/interface/certificates/CertificateViewerDialog.h"
#include "app/interface/details/DetailsWindowController.h"
#include "app/interface/menu/TolvaneStatusMenu.h"
#include "app/interface/preferences/PreferencesConnectionsView.h"
#include "app/interface/preferences/connections/ConnectionsDeleteConfirmation.h"
#include "app/interface/preferences/connections/ConnectionsOutlineView.h"
#include "app/interface/prompts/IdentityWindowController.h"
#include "app/interface/prompts/QFMessageBoxPresenter.h"
#include "app/interface/prompts/StringRequestWindowController.h"
#include "app/interface/prompts/UsernamePasswordWindowController.h"
#include "app/interface/serverauth/ServerAuthWindowController.h"
#include "app/interface/windows/WindowTitles.h"
#include "tests/app/interface/prompts/PromptTestSupport.h"
#include "tests/support/system/signing/TestPKI.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStyledItemDelegate>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QToolButton>
#include <QWindow>

#include <algorithm>

namespace {

/// Texts a widget could read as something else than text.
const QString kOutsideTexts[] = {
    QStringLiteral("<b>Lab</b>"),    QStringLiteral("<h1 style=\"color:red\">Pay</h1>"),
    QStringLiteral("<West>"),        QStringLiteral("<img src=\"x.png\">Office"),
    QStringLiteral("R&D"),           QStringLiteral("A && B"),
    QStringLiteral("&amp; Co"),      QStringLiteral("[*]Office"),
    QStringLiteral("Office [*][*]"),
};

/// What a label shows: its text, or the text of the markup it reads it as.
QString shownBy(const QLabel& label) {
    // AutoText leaves the choice to Qt's guess, so the same guess is made here. A label that reads
    // "<b>Lab</b>" as markup yields "Lab" and fails a comparison with the text as written; one set
    // to plain text yields the tags as well.
    const bool markup = label.textFormat() == Qt::RichText ||
                        (label.textFormat() == Qt::AutoText && Qt::mightBeRichText(label.text()));
    return markup ? QTextDocumentFragment::fromHtml(label.text()).toPlainText() : label.text();
}

/// What a menu item or a button shows: "&x" is a shortcut mark on x, "&&" an "&", and a tab starts
/// the shortcut's own column.
QString shownForMnemonicText(const QString& text) {
    // Works through the text as Qt does for shortcut marks: "A && B" gives "A & B", while an
    // unescaped "R&D" gives "RD" and so betrays the missing escape.
    QString shown;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // The mark is skipped and the character after it is taken as it is, which is how the
        // second "&" of a pair survives. An "&" at the very end has nothing to mark and is kept.
        if (text.at(i) == u'&' && i + 1 < text.size()) {
            ++i;
        }
        shown += text.at(i);
    }
    // What precedes the first tab is the item's name; a text without a tab comes back whole.
    return shown.section(QLatin1Char('\t'), 0, 0);
}

/// What the title bar shows (before the desktop adds the application's name).
QString shownInTitleBar(QWidget& window) {
    (void)window.winId();
    // The handle exists only after winId() has made the native window. Its title has been through
    // Qt's placeholder rule: an unescaped "[*]Office" would arrive as "Office", and "Office
    // [*][*]" as "Office [*]".
    return window.windowHandle()->title();
}

/// A connection whose server's address is the test's.
struct NamingServer : RecordingPromptDelegate {
    // Set before the delegate is given to a prompt, since the prompt asks for the address through
    // the override below.
    QString server;
    QString getServerExternalAddress() override { return server; }
};

// A name with its expected display form; the same rows serve the rule, the widgets fed from a
// profile and the table of places.
struct Name {
    const char* label;
    QString written; ///< as the profile holds it
    QString shown;   ///< what reads as written
};

// The pair that surrounds a right-to-left name: a first-strong isolate and the character that
// closes it. A name in its own isolate leaves the order of the surrounding sentence alone.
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
        // The added " & Co" puts an ampersand in every row, so forMenu is shown to double it on
        // top of what forDisplay does. The doubling must come last in the expected value, as
        // forDisplay's own result has a single one.
        EXPECT_EQ(OutsideText::forMenu(name.written + QStringLiteral(" & Co")),
                  OutsideText::forDisplay(name.written + QStringLiteral(" & Co"))
                      .replace(QStringLiteral("&"), QStringLiteral("&&")));
        EXPECT_EQ(OutsideText::forWindowTitle(name.written), name.shown);
    }
}

// Keeps profiles, script items and strings apart from the user's own by pointing the data folder
// into m_root. The tests build their managers and windows after SetUp, so these read the prepared
// folder.
class OutsideTextDisplayTest : public PromptTest {
protected:
    void SetUp() override {
        PromptTest::SetUp();
        // Set after the base fixture's SetUp, as m_root belongs to it, and unset in TearDown
        // before the base takes its turn.
        qputenv("XDG_DATA_HOME", m_root.file(QStringLiteral("data")).toUtf8());
        QFApplicationBundle::setPath(QString::fromLatin1(PATHMOOR_APP_BUNDLE));
        // Must follow setPath(), since the strings are to come from the bundle just named.
        QFLocalizedStrings::reload();
    }
    void TearDown() override {
        QFApplicationBundle::setPath(QString());
        QFLocalizedStrings::reload();
        qunsetenv("XDG_DATA_HOME");
        PromptTest::TearDown();
    }
    // The id is both the folder's name and part of the server's address: "2" gives "vpn2.test".
    // Profiles already there are left alone, so a test that loops clears the data folder first.
    void writeProfile(const QString& id, const QString& name) {
        const QString folder = m_root.file(QStringLiteral("data/TolvaneVPP/OstrelleSSL/") + id);
        QDir().mkpath(folder);
        QFile file(folder + QStringLiteral("/config.conf"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Both values go in through one arg() call, so a "%2" inside a name would be left as text
        // and not replaced by the id.
        file.write(QStringLiteral("#tolvane name %1\nremote vpn%2.test\n").arg(name, id).toUtf8());
    }
};

TEST_F(OutsideTextDisplayTest, PromptsShowTheServersTextsAndTheRequestersNameAsWritten) {
    for (const QString& outside : kOutsideTexts) {
        SCOPED_TRACE(outside.toStdString());
        const auto delegate = std::make_shared<RecordingPromptDelegate>();
        delegate->name = outside;

        StringRequestWindowController challenge;
        challenge.setDelegate(delegate, QStringLiteral("challenge"), outside);
        // The server's text is the whole message here, so equality is asked for; the identity
        // prompt below sets the address in a sentence and can only be searched for it.
        EXPECT_EQ(shownBy(*challenge.findChild<QLabel*>(QStringLiteral("messageTextField"))),
                  outside);
        // The title comes from the delegate's name, not from the message, though both hold the
        // same text in this test.
        EXPECT_EQ(shownInTitleBar(challenge), outside);

        // The identity chooser names the server by the address its delegate gives.
        const auto naming = std::make_shared<NamingServer>();
        naming->server = outside;
        IdentityWindowController identities;
        identities.setDelegate(naming, {});
        EXPECT_TRUE(shownBy(*identities.findChild<QLabel*>(QStringLiteral("messageTextField")))
                        .contains(outside));

        UsernamePasswordWindowController login;
        login.setDelegate(delegate, QStringLiteral("auth_token_login"));
        EXPECT_EQ(shownInTitleBar(login), outside);
        login.cancelButtonClicked();
    }
}

TEST_F(OutsideTextDisplayTest, TheTrustPanelShowsItsTextsAndTheConnectionsNameAsWritten) {
    for (const QString& outside : kOutsideTexts) {
        SCOPED_TRACE(outside.toStdString());
        CertificateTrustPromptRequest request;
        request.title = outside;
        // In the message the text stands in the middle of a sentence, which checks that markup is
        // not read there either; the other fields hold it alone.
        request.message = QStringLiteral("Ravelock Pathmoor can't verify the identity of the "
                                         "server \"%1\".")
                              .arg(outside);
        request.informativeText = outside;
        request.hostName = outside;
        CertificateTrustDialog panel(request);
        EXPECT_EQ(shownInTitleBar(panel), outside);
        EXPECT_EQ(shownBy(*panel.findChild<QLabel*>(QStringLiteral("messageLabel"))),
                  request.message);
        EXPECT_EQ(shownBy(*panel.findChild<QLabel*>(QStringLiteral("informativeLabel"))), outside);
    }
}

TEST_F(OutsideTextDisplayTest, AlertsShowTheirTitleAndTextAsWritten) {
    for (const QString& outside : kOutsideTexts) {
        SCOPED_TRACE(outside.toStdString());
        QStringList shown;
        // present() blocks in the box's own event loop, so the box can be inspected only from
        // inside that loop. The timer is queued beforehand and fires there; the captured locals
        // outlive it because present() returns before they do.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            for (const QLabel* label : box->findChildren<QLabel*>()) {
                // Labels that are hidden or empty show the user nothing, so they are left out of
                // the list.
                if (!label->text().isEmpty() && label->isVisible()) {
                    shown.append(shownBy(*label));
                }
            }
            // Any button ends the loop and lets present() return; which one was pressed does not
            // matter, as the result is dropped.
            box->buttons().constFirst()->click();
        });
        (void)QFMessageBoxPresenter().present(
            {QStringLiteral("Title %1").arg(outside), outside, {}, {}, {}, false, {}});
        // The "Title" prefix tells the two labels apart; without it, one label alone could satisfy
        // both checks.
        EXPECT_TRUE(shown.contains(QStringLiteral("Title %1").arg(outside)))
            << shown.join(QLatin1Char('|')).toStdString();
        EXPECT_TRUE(shown.contains(outside)) << shown.join(QLatin1Char('|')).toStdString();
    }
}

TEST_F(OutsideTextDisplayTest, MenusAndTheDetailsDropDownShowNamesAsWritten) {
    for (const QString& outside : kOutsideTexts) {
        SCOPED_TRACE(outside.toStdString());
        // Clears the last round's profiles and its script item too, since both lie under this
        // folder.
        QDir(m_root.file(QStringLiteral("data"))).removeRecursively();
        writeProfile(QStringLiteral("1"), outside);
        writeProfile(QStringLiteral("2"), QStringLiteral("Lab"));
        // Connection "1" stands at the top and "2" inside a folder that carries the outside text,
        // so the menu has two entries: one named by a profile, one by the preferences. Connections
        // are listed by id, folders by their name.
        preferences()->setObject(
            QVariantList{QVariantMap{{QStringLiteral("type"), QStringLiteral("ostrellessl")},
                                     {QStringLiteral("name"), QStringLiteral("1")},
                                     {QStringLiteral("children"), QVariantList()}},
                         QVariantMap{{QStringLiteral("type"), QStringLiteral("folder")},
                                     {QStringLiteral("name"), outside},
                                     {QStringLiteral("children"),
                                      QVariantList{QVariantMap{
                                          {QStringLiteral("type"), QStringLiteral("ostrellessl")},
                                          {QStringLiteral("name"), QStringLiteral("2")},
                                          {QStringLiteral("children"), QVariantList()}}}}}},
            QStringLiteral("ConnectionOrder"));
        // A script item of the user's own, named by its folder.
        const QString item = m_root.file(QStringLiteral("data/TolvaneVPP/MenuItems/") +
                                         QString(outside).replace(QLatin1Char('/'), u'_') +
                                         QStringLiteral(".tolvanemenuitem"));
        // The item's name is a folder on disk, so the slash in a text such as "<b>Lab</b>" was
        // replaced with an underscore to avoid a nested folder. The check on the status menu
        // expects the same replacement.
        QDir().mkpath(item);
        // Opening for writing is enough to create an empty script; the temporary file object
        // closes it at once.
        QFile(item + QStringLiteral("/action.scpt")).open(QIODevice::WriteOnly);

        const auto manager = VPNConnectionManager::manager();
        DetailsWindowController details;
        details.setConnectionManager(manager);
        TolvaneStatusMenu menu(manager, &details, TolvaneStatusMenu::Actions{});
        menu.setUpMenu();

        // The profile's name as the profile reader gives it: that is what the menus must show.
        const QString name = manager->getConnectionById(QStringLiteral("1"))->getName();
        // The comparisons below use the reader's form of the name, so this makes sure the
        // ampersand under test was neither lost nor added on the way.
        ASSERT_TRUE(name.contains(QStringLiteral("&")) == outside.contains(QStringLiteral("&")));
        const QList<QAction*> connect = menu.connectionsMenuSub()->actions();
        ASSERT_EQ(connect.size(), 2);
        EXPECT_EQ(shownForMnemonicText(connect.at(0)->text()),
                  QFLocalizedStrings::textNamingConnection(QStringLiteral("CONNECT"), name));
        // The folder's name comes from the preferences and not from a profile, so it is compared
        // with the text itself.
        EXPECT_EQ(shownForMnemonicText(connect.at(1)->text()), outside) << "the folder";
        QStringList statusItems;
        // All the items are collected and searched, so the test does not depend on where the
        // script item stands.
        for (const QAction* action : menu.statusItemMenu()->actions()) {
            statusItems.append(shownForMnemonicText(action->text()));
        }
        EXPECT_TRUE(statusItems.contains(QString(outside).replace(QLatin1Char('/'), u'_')))
            << statusItems.join(QLatin1Char('|')).toStdString();

        QAction* officeItem = menu.detailsWindowMenu()->actions().at(1);
        EXPECT_EQ(shownForMnemonicText(officeItem->text()), name);
        details.showWindowWithMenu(menu.detailsWindowMenu());
        // Called directly with the chosen item, in place of a click in the drop-down; the button
        // must then show that item's name.
        details.onConfigMenuChange(officeItem);
        EXPECT_EQ(shownForMnemonicText(
                      details.findChild<QToolButton*>(QStringLiteral("connDropDownMenu"))->text()),
                  name);
        details.close();
    }
}

TEST_F(OutsideTextDisplayTest, SheetsAndWindowsNamingConnectionsOrServersShowThemAsWritten) {
    for (const QString& outside : kOutsideTexts) {
        SCOPED_TRACE(outside.toStdString());
        QWidget parent;
        // The two empty callbacks stand for the sheet's outcomes; the test reads its labels and
        // then hides it, so no outcome is needed.
        ConnectionsDeleteConfirmation confirmation(
            &parent, [] {}, [] {});
        confirmation.open({outside, QStringLiteral("Delete \"%1\"?").arg(outside)});
        EXPECT_EQ(shownBy(*confirmation.title()), outside);
        EXPECT_EQ(shownBy(*confirmation.message()), QStringLiteral("Delete \"%1\"?").arg(outside));
        confirmation.hide();

        ServerAuthWindowController authorisation;
        // No worker waits here, so the condition is null; the window is only read, neither allowed
        // nor denied.
        authorisation.setServer(outside, 443, nullptr);
        EXPECT_TRUE(
            shownBy(*authorisation.findChild<QLabel*>(QStringLiteral("descriptionTextField")))
                .contains(QStringLiteral("\"%1\"").arg(outside)));
    }
}

TEST_F(OutsideTextDisplayTest, NamesWithDirectionalControlsReadAsWrittenEverywhere) {
    for (const Name& name : kNames) {
        SCOPED_TRACE(name.label);
        QDir(m_root.file(QStringLiteral("data"))).removeRecursively();
        writeProfile(QStringLiteral("1"), name.written);
        // Lists just the one connection, so the menu and the pane each have a single entry to
        // compare.
        preferences()->setObject(
            QVariantList{QVariantMap{{QStringLiteral("type"), QStringLiteral("ostrellessl")},
                                     {QStringLiteral("name"), QStringLiteral("1")},
                                     {QStringLiteral("children"), QVariantList()}}},
            QStringLiteral("ConnectionOrder"));
        const auto manager = VPNConnectionManager::manager();
        const auto connection = manager->getConnectionById(QStringLiteral("1"));
        ASSERT_TRUE(connection);
        // Proves that the profile's reader keeps the controls, so a clean text further on is the
        // widget's doing.
        ASSERT_EQ(connection->getName(), name.written);

        // The status menu's item and the details window's drop-down.
        DetailsWindowController details;
        details.setConnectionManager(manager);
        TolvaneStatusMenu menu(manager, &details, TolvaneStatusMenu::Actions{});
        menu.setUpMenu();
        const QList<QAction*> connect = menu.connectionsMenuSub()->actions();
        ASSERT_EQ(connect.size(), 1);
        EXPECT_EQ(shownForMnemonicText(connect.at(0)->text()),
                  OutsideText::forDisplay(QFLocalizedStrings::textNamingConnection(
                      QStringLiteral("CONNECT"), name.written)));
        // A direct search for the override, since the comparison above takes its expected value
        // from forDisplay itself.
        EXPECT_FALSE(connect.at(0)->text().contains(QStringLiteral("\u202E")));
        QAction* item = menu.detailsWindowMenu()->actions().at(1);
        details.showWindowWithMenu(menu.detailsWindowMenu());
        details.onConfigMenuChange(item);
        EXPECT_EQ(shownForMnemonicText(
                      details.findChild<QToolButton*>(QStringLiteral("connDropDownMenu"))->text()),
                  name.shown);
        details.close();

        // The login prompt's title.
        const auto delegate = std::make_shared<RecordingPromptDelegate>();
        delegate->name = name.written;
        UsernamePasswordWindowController login;
        login.setDelegate(delegate, QStringLiteral("auth_token_login"));
        (void)login.winId();
        // Read from the native window's handle, so it is the title after Qt's own processing and
        // not the string the prompt set.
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
        EXPECT_EQ(rows->displayText(row.data(), QLocale()), name.shown);
        // The shown form must not leak into the editor, or renaming would start from a name the
        // profile does not hold.
        EXPECT_EQ(row.data(Qt::EditRole).toString(), name.written)
            << "what an edit starts from is the name itself";
        const auto texts = ConnectionsDeleteConfirmation::textsForSelection(
            {tree->getSubObjects().constFirst()}, *manager);
        EXPECT_TRUE(texts.message.contains(QStringLiteral("'%1'").arg(name.shown)))
            << texts.message.toStdString();
    }
}

/// What a window shows: the texts of its labels, lists and text fields as they read, its title as
/// the title bar gets it, and where it lies on screen.
struct Shown {
    QStringList texts;
    QString title;
    QRect frame;
};

// Takes a snapshot by value, so the window may be closed or destroyed afterwards. Labels count
// only while visible and go through shownBy(); rows of lists and text fields are taken as plain
// text, seen or not.
Shown shownIn(QWidget& window) {
    Shown shown;
    for (const QLabel* label : window.findChildren<QLabel*>()) {
        if (label->isVisible() && !label->text().isEmpty()) {
            shown.texts.append(shownBy(*label));
        }
    }
    for (const QListWidget* list : window.findChildren<QListWidget*>()) {
        for (int row = 0; row < list->count(); ++row) {
            shown.texts.append(list->item(row)->text());
        }
    }
    for (const QPlainTextEdit* edit : window.findChildren<QPlainTextEdit*>()) {
        shown.texts.append(edit->toPlainText());
    }
    (void)window.winId();
    shown.title = window.windowHandle()->title();
    // The frame's geometry includes the window's borders, which also have to fit the screen.
    shown.frame = window.frameGeometry();
    return shown;
}

Shown shownOnScreen(QWidget& window) {
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return one. The wait lets the window reach its size on screen before it is measured.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    return shownIn(window);
}

/// What `prompt` shows once it is on screen; then it is cancelled.
template <typename Prompt> Shown shownByPrompt(Prompt& prompt) {
    // The snapshot comes before the cancel, since a closed prompt no longer has visible labels to
    // read.
    prompt.showWindow();
    const Shown shown = shownOnScreen(prompt);
    prompt.cancelButtonClicked();
    return shown;
}

/// The places that show a connection's or a server's name, each shown with `outside` as that
/// name.
struct Place {
    // `show` is a plain function pointer, so each place is a lambda without captures that builds
    // its window from the argument alone and returns what it saw.
    const char* label;
    Shown (*show)(const QString& outside);
};

const Place kPlaces[] = {
    {"an alert naming it in its title and text",
     [](const QString& outside) {
         // Filled from inside present()'s event loop by the timer's callback, and therefore
         // complete when present() returns. The click has to come after the snapshot, as it ends
         // that loop.
         Shown shown;
         QTimer::singleShot(0, [&] {
             auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
             ASSERT_NE(box, nullptr);
             shown = shownIn(*box);
             box->buttons().constFirst()->click();
         });
         (void)QFMessageBoxPresenter().present(
             {QStringLiteral("Could not connect to %1").arg(outside),
              QStringLiteral("The server of \"%1\" refused the login.").arg(outside),
              {},
              {},
              {},
              false,
              {}});
         return shown;
     }},
    {"the trust panel",
     [](const QString& outside) {
         CertificateTrustPromptRequest request;
         request.title = outside;
         request.message = QStringLiteral("Ravelock Pathmoor can't verify the identity of the "
                                          "server \"%1\".")
                               .arg(outside);
         request.informativeText = QStringLiteral("You might be connecting to a server that is "
                                                  "pretending to be \"%1\".")
                                       .arg(outside);
         request.hostName = outside;
         CertificateTrustDialog panel(request);
         panel.show();
         return shownOnScreen(panel);
     }},
    {"the trust panel's certificate viewer",
     [](const QString& outside) {
         TestCertificateSpec spec;
         // A common name holds at most 64 characters.
         spec.subject = {{QStringLiteral("CN"), outside.left(64)}};
         // The 64-character cut applies to the long names: 500 times "W" becomes 64, and the
         // accented name keeps 32 whole pairs of letter and accent. The table's short names pass
         // through uncut.
         const auto certificate =
             Certificate::withSecCertificate(TestPKI::issue(spec, nullptr).certificate);
         CertificateViewerDialog viewer({certificate});
         viewer.show();
         return shownOnScreen(viewer);
     }},
    {"the login prompt",
     [](const QString& outside) {
         const auto delegate = std::make_shared<RecordingPromptDelegate>();
         delegate->name = outside;
         UsernamePasswordWindowController login;
         login.setDelegate(delegate, QStringLiteral("auth_token_login"));
         return shownByPrompt(login);
     }},
    {"the string prompt",
     [](const QString& outside) {
         const auto delegate = std::make_shared<RecordingPromptDelegate>();
         // The name feeds the title while the message repeats it in a sentence, so both ways into
         // this prompt are covered.
         delegate->name = outside;
         StringRequestWindowController challenge;
         challenge.setDelegate(delegate, QStringLiteral("challenge"),
                               QStringLiteral("%1 asks for your code").arg(outside));
         return shownByPrompt(challenge);
     }},
    {"the identity prompt naming the server",
     [](const QString& outside) {
         const auto naming = std::make_shared<NamingServer>();
         naming->server = outside;
         IdentityWindowController identities;
         identities.setDelegate(naming, {});
         return shownByPrompt(identities);
     }},
    {"the server authorisation window",
     [](const QString& outside) {
         ServerAuthWindowController authorisation;
         authorisation.setServer(outside, 443, nullptr);
         authorisation.showWindow();
         const Shown shown = shownOnScreen(authorisation);
         // Hidden rather than closed: there is no question to answer here, as the wait condition
         // is null.
         authorisation.hide();
         return shown;
     }},
    {"a prompt's notice naming the prompt in use",
     [](const QString& outside) {
         const auto office = std::make_shared<RecordingPromptDelegate>();
         office->name = outside;
         UsernamePasswordWindowController inUse;
         inUse.setDelegate(office, QStringLiteral("auth_token_login"));
         inUse.showWindow();
         // The first prompt has to be the active window before the second opens, because the
         // second's notice is about a prompt in use.
         EXPECT_TRUE(QTest::qWaitForWindowActive(&inUse));
         const auto lab = std::make_shared<RecordingPromptDelegate>();
         // A different, plain name for the second prompt, so `outside` can reach its texts only
         // through the notice.
         lab->name = QStringLiteral("Lab");
         UsernamePasswordWindowController opening;
         opening.setDelegate(lab, QStringLiteral("auth_token_login"));
         const Shown shown = shownByPrompt(opening);
         // Cancelled last, so the first prompt is still in use while the second is read.
         inUse.cancelButtonClicked();
         return shown;
     }},
};

/// The explicit directional controls: embeddings, overrides and the isolates that open a run
/// other than the first-strong isolate.
bool holdsDirectionalControl(const QString& text) {
    // The range U+202A to U+202E takes in the embeddings, the overrides and the character that
    // closes them. U+2068 and U+2069 are left out because the application adds them itself, and
    // the marks U+200E and U+200F because they are kept as part of a name.
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) {
        return (c.unicode() >= u'\u202A' && c.unicode() <= u'\u202E') || c == u'\u2066' ||
               c == u'\u2067';
    });
}

/// `text` as the reader sees it: without the isolates that keep its runs apart and the
/// zero-width spaces where a long word may break.
QString readable(QString text) {
    // Applied to both sides of a comparison, so a long word broken by zero-width spaces, or a name
    // in its isolate, still matches letter by letter.
    return text.remove(u'\u2068').remove(u'\u2069').remove(u'\u200B');
}

// Every name goes through every place, eight by eight. A place added to kPlaces is covered here
// and in the test of long names without further code.
TEST_F(OutsideTextDisplayTest, NamesWithDirectionalControlsReadAsWrittenInEveryPlace) {
    for (const Place& place : kPlaces) {
        for (const Name& name : kNames) {
            SCOPED_TRACE(std::string(place.label) + ", " + name.label);
            const Shown shown = place.show(name.written);
            for (const QString& text : shown.texts + QStringList{shown.title}) {
                EXPECT_FALSE(holdsDirectionalControl(text)) << text.toStdString();
                // An isolate left open would carry its direction on into what follows. The count
                // is made for each text by itself, as a surplus in one and a lack in another would
                // cancel out in the joined string.
                EXPECT_EQ(text.count(u'\u2068'), text.count(u'\u2069')) << text.toStdString();
            }
            const QString all = readable((shown.texts + QStringList{shown.title}).join(u'|'));
            // The name may appear in a label, a list, a text field or the title; one of them is
            // enough. Isolates are stripped from both sides, so this checks the letters and their
            // order in the string, not the isolation.
            EXPECT_TRUE(all.contains(readable(name.shown))) << all.toStdString();
        }
    }
}

TEST_F(OutsideTextDisplayTest, ANameOfAnyLengthFitsTheScreenInEveryPlace) {
    // Qt can add this name to a window's title, so the test gives it a real one. It holds for the
    // whole process and is emptied again at the end.
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Ravelock Pathmoor"));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Four ways to be long: one word without a break, 419 characters of ordinary words, 300
    // letters each followed by a combining accent, and a right-to-left text that ends in an
    // override and a title placeholder.
    const QString longNames[] = {
        QString(500, QLatin1Char('W')),
        QStringLiteral("Head Office Frankfurt backup route ").repeated(12).trimmed(),
        QStringLiteral("e\u0301").repeated(300),
        QStringLiteral("\u05DE\u05E9\u05E8\u05D3 ").repeated(80) + QStringLiteral("\u202E[*]"),
    };
    for (const Place& place : kPlaces) {
        for (const QString& name : longNames) {
            // Twenty characters are enough to tell the names apart in a failure's trace.
            SCOPED_TRACE(std::string(place.label) + ", " + name.left(20).toStdString());
            const Shown shown = place.show(name);
            // Width alone is checked; a long name may make a window taller.
            EXPECT_LE(shown.frame.width(), screen.width());
            // The title bar shows the whole title it is given.
            EXPECT_LE(WindowTitles::widthFor(shown.title), screen.width())
                << shown.title.toStdString();
        }
    }
    QGuiApplication::setApplicationDisplayName(QString());
}

} // namespace
