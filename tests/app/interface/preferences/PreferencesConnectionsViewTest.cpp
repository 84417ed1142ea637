// The Connections pane offscreen on a stored tree: button states, the delete confirmation's texts,
// deleting nested selections once, drops in the dragged order and the refusal of foreign drags,
// in-place renames of folders only, duplicate, both exports (contents, modes, replacing, failure)
// and the folder import's summaries.
#include "app/core/import/ConnectionArchive.h"
#include "app/interface/editor/OstrelleVPNEditor.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/interface/preferences/ConnectionsPaneFixture.h"

#include <QDialog>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QToolButton>

#include <sys/stat.h>

#include <functional>

namespace {

// Uses lstat, so a symbolic link gives its own mode and not that of its target. The mask drops the
// file type and keeps the permission, setuid, setgid and sticky bits. If the path cannot be read,
// the failure is recorded and the zeroed status gives 0.
mode_t modeOf(const QString& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &status), 0) << path.toStdString();
    return status.st_mode & 07777;
}

class PreferencesConnectionsViewTest : public ConnectionsPaneFixture {
protected:
    // A home folder of the test's own: the save panel's folder depends on what it holds.
    void SetUp() override {
        ConnectionsPaneFixture::SetUp();
        // The old value is kept before it is overwritten. The environment belongs to the process,
        // so without the restore in TearDown a later test would run with a home folder that lies
        // in this test's data.
        m_home = qgetenv("HOME");
        qputenv("HOME", home().toUtf8());
        QDir().mkpath(home());
    }
    void TearDown() override {
        qputenv("HOME", m_home);
        ConnectionsPaneFixture::TearDown();
    }
    QString home() const { return m_root.file(QStringLiteral("home")); }

    /// The save panel answers `target` and records what it proposed.
    void answerSavePanel(const QString& target) {
        // The target is captured by value because the pane keeps the function after this call has
        // returned. Tests pass an empty target where the proposal is what matters and nothing is
        // to be exported.
        m_pane->setSavePanel([this, target](const QString& proposed, const QString& type) {
            m_proposed.append(proposed + QLatin1Char('|') + type);
            return target;
        });
    }
    // Joins each recorded alert as "title|text", so that an unexpected alert can be read in the
    // failure message.
    QStringList alertTexts() const {
        QStringList texts;
        for (const QFAlertRequest& request : QFAlerts::shown()) {
            texts.append(request.title + QLatin1Char('|') + request.text);
        }
        return texts;
    }

    // One "path|type" entry for each time the panel was asked, in order. Entries stay until a test
    // takes or clears them.
    QStringList m_proposed;
    QByteArray m_home;
};

// Office, Lab and the folder Work are on the root level and Inner is inside Work, so the list has
// three top-level rows and the folder's status counts one item.
TEST_F(PreferencesConnectionsViewTest, TheListShowsTheTreeAndTheButtonsFollowTheSelection) {
    const auto office = addConnection(QStringLiteral("Office"));
    const auto lab = addConnection(QStringLiteral("Lab"));
    const auto folder = addFolder(QStringLiteral("Work"));
    addConnection(QStringLiteral("Inner"), folder);
    makePane();
    ASSERT_EQ(m_pane->accountList()->topLevelItemCount(), 3);
    EXPECT_EQ(rowFor(office)->text(ConnectionsOutlineView::kNameColumn), QStringLiteral("Office"));
    EXPECT_EQ(rowFor(folder)->text(ConnectionsOutlineView::kStatusColumn),
              QFLocalizedStrings::text(QStringLiteral("FOLDERITEMS"))
                  .replace(QStringLiteral("%ld"), QStringLiteral("1")));
    EXPECT_EQ(rowFor(office)->text(ConnectionsOutlineView::kStatusColumn),
              QFLocalizedStrings::text(
                  m_manager->getConnectionById(office->getName())->getStateString()));

    // Remove needs a selection of any size, edit needs exactly one row of either kind, and the
    // third button needs exactly one row that is a connection.
    struct Case {
        const char* what;
        QList<std::shared_ptr<MenuObject>> selection;
        bool remove;
        bool edit;
        bool other;
    } const cases[] = {
        {"nothing", {}, false, false, false},
        {"one folder", {folder}, true, true, false},
        {"one connection", {office}, true, true, true},
        {"two connections", {office, lab}, true, false, false},
        {"a connection and a folder", {lab, folder}, true, false, false},
    };
    for (const Case& c : cases) {
        // The helper clears the earlier selection first, so no case depends on the one before it.
        select(c.selection);
        EXPECT_EQ(m_pane->removeConnButton()->isEnabled(), c.remove) << c.what;
        EXPECT_EQ(m_pane->editConnButton()->isEnabled(), c.edit) << c.what;
        EXPECT_EQ(m_pane->otherConnButton()->isEnabled(), c.other) << c.what;
    }
}

// The width is the fitted width plus 16, with 70 as the lower limit: 54 gives exactly 70, 55 gives
// 71 and 80 gives 96, while 40 would give 56 and is raised to 70.
TEST(PreferencesConnectionsLayoutTest, TheEditButtonFitsItsTitleButNeverNarrowerThan70) {
    const std::pair<int, int> editButton[] = {{40, 70}, {54, 70}, {55, 71}, {80, 96}};
    for (const auto& [fitted, width] : editButton) {
        EXPECT_EQ(PreferencesConnectionsView::editButtonWidth(fitted), width) << fitted;
    }
}

TEST_F(PreferencesConnectionsViewTest, ANewFolderIsAddedAtTheEndAndSaved) {
    const auto office = addConnection(QStringLiteral("Office"));
    makePane();
    m_pane->newFolder();
    ASSERT_EQ(m_pane->accountList()->topLevelItemCount(), 2);
    EXPECT_EQ(m_pane->accountList()->topLevelItem(1)->text(ConnectionsOutlineView::kNameColumn),
              QStringLiteral("My Folder"));
    // The stored order names a connection by its id and a folder by its title, which is why the
    // office node's getName() is compared here and not "Office".
    EXPECT_EQ(storedOrder(), (QStringList{office->getName(), QStringLiteral("My Folder")}));
}

TEST_F(PreferencesConnectionsViewTest, TheDeleteConfirmationNamesWhatIsSelected) {
    // The counts decide the wording: one kind or both, one or several, and whether the folders
    // hold items. The name is used when a single connection or a single folder is selected, and
    // the part about items is left out when their count is 0.
    struct Case {
        qsizetype connections;
        qsizetype folders;
        qsizetype items;
        QString title;
        QString message;
    } const cases[] = {
        {1, 0, 0, QStringLiteral("Delete Connection"),
         QStringLiteral("Are you sure you want to delete the connection 'N'?")},
        {3, 0, 0, QStringLiteral("Delete Connections"),
         QStringLiteral("Are you sure you want to delete the 3 selected connections?")},
        {0, 1, 4, QStringLiteral("Delete Folder"),
         QStringLiteral("Are you sure you want to delete the folder 'N' and its 4 item/s?")},
        {0, 1, 0, QStringLiteral("Delete Folder"),
         QStringLiteral("Are you sure you want to delete the folder 'N'?")},
        {0, 2, 5, QStringLiteral("Delete Folders"),
         QStringLiteral(
             "Are you sure you want to delete the 2 selected folders and their 5 item/s?")},
        {0, 2, 0, QStringLiteral("Delete Folders"),
         QStringLiteral("Are you sure you want to delete the 2 selected folders?")},
        {2, 3, 4, QStringLiteral("Delete Items"),
         QStringLiteral("Are you sure you want to delete the 2 selected connection/s and the 3 "
                        "selected folder/s (and their 4 item/s)?")},
        {2, 3, 0, QStringLiteral("Delete Items"),
         QStringLiteral("Are you sure you want to delete the 2 selected connection/s and the 3 "
                        "selected folder/s?")},
    };
    for (const Case& c : cases) {
        const auto texts = PreferencesConnectionsView::deleteTexts(c.connections, c.folders,
                                                                   c.items, QStringLiteral("N"));
        // The title is shared by several cases, so the expected message is printed to tell which
        // one failed.
        EXPECT_EQ(texts.title, c.title) << c.message.toStdString();
        EXPECT_EQ(texts.message, c.message);
    }

    // One folder with three children and one connection, as the sheet shows them.
    const auto folder = addFolder(QStringLiteral("Work"));
    for (const char* name : {"A", "B", "C"}) {
        addConnection(QString::fromLatin1(name), folder);
    }
    const auto office = addConnection(QStringLiteral("Office"));
    makePane();
    // With an empty selection the call must return before the sheet is shown.
    m_pane->removeConnection();
    EXPECT_FALSE(m_pane->deleteConfirmWin()->isVisible()) << "nothing selected, nothing asked";
    select({folder, office});
    m_pane->removeConnection();
    EXPECT_TRUE(m_pane->deleteConfirmWin()->isVisible());
    EXPECT_EQ(m_pane->deleteWinTitle()->text(), QStringLiteral("Delete Items"));
    // The 3 items are the folder's children A, B and C. Office is selected on its own and is
    // counted as a connection, not as an item.
    EXPECT_EQ(m_pane->deleteWinMessage()->text(),
              QStringLiteral("Are you sure you want to delete the 1 selected connection/s and the "
                             "1 selected folder/s (and their 3 item/s)?"));
    m_pane->removeCanceled();
    EXPECT_FALSE(m_pane->deleteConfirmWin()->isVisible());
    // Cancelling leaves all four connections in place: A, B, C and Office.
    EXPECT_EQ(m_manager->connectionCount(), 4);

    select({office});
    m_pane->removeConnection();
    // The sheet is filled anew each time it opens, so no text from the cancelled request is left.
    // It shows the display name, although the node itself is named by its id.
    EXPECT_EQ(m_pane->deleteWinMessage()->text(),
              QStringLiteral("Are you sure you want to delete the connection 'Office'?"));
}

// The tree is First, Outer with InOuter and Inner, and Last; Inner holds Deep. Deep is thus
// reached three times by the selection: by itself, through Inner and through Outer.
TEST_F(PreferencesConnectionsViewTest, NestedSelectionsAreDeletedOnceAndTheOrderIsSaved) {
    const auto first = addConnection(QStringLiteral("First"));
    const auto outer = addFolder(QStringLiteral("Outer"));
    const auto kept = addConnection(QStringLiteral("InOuter"), outer);
    const auto inner = addFolder(QStringLiteral("Inner"), outer);
    const auto deep = addConnection(QStringLiteral("Deep"), inner);
    const auto last = addConnection(QStringLiteral("Last"));
    makePane();
    // The ids are copied while the nodes are still in the tree, because the checks after the
    // deletion look up the connections and their profile folders by id.
    const QString deepId = deep->getName();
    const QString keptId = kept->getName();

    // The outer folder, its sub-folder and a connection of the sub-folder.
    select({outer, inner, deep});
    // Deleting takes two steps: this call opens the confirmation for the current selection, and
    // the confirmed call carries the deletion out.
    m_pane->removeConnection();
    m_pane->removeConnectionConfirmed();

    EXPECT_FALSE(m_pane->deleteConfirmWin()->isVisible());
    EXPECT_EQ(childNames(), (QStringList{QStringLiteral("First"), QStringLiteral("Last")}));
    EXPECT_EQ(storedOrder(), (QStringList{first->getName(), last->getName()}));
    // Of four connections two are left. InOuter was not selected itself but goes with its folder.
    EXPECT_EQ(m_manager->connectionCount(), 2);
    EXPECT_FALSE(m_manager->getConnectionById(deepId));
    EXPECT_FALSE(m_manager->getConnectionById(keptId));
    // The deletion reaches the disk too: the folder that holds the profile goes, not just the
    // entry in the tree.
    EXPECT_FALSE(QFileInfo::exists(m_profiles + QLatin1Char('/') + deepId));
    EXPECT_FALSE(QFileInfo::exists(m_profiles + QLatin1Char('/') + keptId));
    EXPECT_EQ(m_pane->accountList()->topLevelItemCount(), 2);
    EXPECT_TRUE(m_pane->accountList()->selectedItems().isEmpty());
    // The owner of the pane is told once for the whole deletion, not once for each connection
    // removed.
    EXPECT_EQ(m_deletedReports, 1);
    EXPECT_TRUE(QFAlerts::shown().isEmpty());
}

// The steps build on each other: each drop starts from the order the one before it left. The root
// level begins as A, B, C, D, F, with E inside F.
TEST_F(PreferencesConnectionsViewTest, DropsKeepTheDraggedOrderAndForeignDragsAreRefused) {
    const auto a = addConnection(QStringLiteral("A"));
    const auto b = addConnection(QStringLiteral("B"));
    const auto c = addConnection(QStringLiteral("C"));
    const auto d = addConnection(QStringLiteral("D"));
    const auto folder = addFolder(QStringLiteral("F"));
    const auto e = addConnection(QStringLiteral("E"), folder);
    makePane();

    // Between rows of the root level, down past their own places.
    auto data = m_pane->writeItems({a, b});
    ASSERT_TRUE(data);
    EXPECT_TRUE(m_pane->validateDrop(*data, true, nullptr));
    // The index counts the rows as they were before the move, so 4 is the place just before F.
    // Once A and B are taken out, F has moved up to index 2, and they must land at 2 and 3;
    // inserting at 4 unadjusted would miss that place.
    ASSERT_TRUE(m_pane->acceptDrop(*data, nullptr, 4));
    EXPECT_EQ(childNames(),
              (QStringList{QStringLiteral("C"), QStringLiteral("D"), QStringLiteral("A"),
                           QStringLiteral("B"), QStringLiteral("F")}));
    // Onto a folder: appended in order.
    data = m_pane->writeItems({c, a});
    EXPECT_TRUE(m_pane->validateDrop(*data, true, folder));
    // The index -1 means a drop on the folder itself and not between its rows, so C and A go after
    // E.
    ASSERT_TRUE(m_pane->acceptDrop(*data, folder, -1));
    EXPECT_EQ(childNames(folder),
              (QStringList{QStringLiteral("E"), QStringLiteral("C"), QStringLiteral("A")}));
    // Into a folder at its top, from the root level.
    data = m_pane->writeItems({d, b});
    // Index 0 puts the dragged pair before E. D comes before B because the drag was written in
    // that order, and the root level is left with the folder alone.
    ASSERT_TRUE(m_pane->acceptDrop(*data, folder, 0));
    EXPECT_EQ(childNames(folder),
              (QStringList{QStringLiteral("D"), QStringLiteral("B"), QStringLiteral("E"),
                           QStringLiteral("C"), QStringLiteral("A")}));
    EXPECT_EQ(childNames(), QStringList{QStringLiteral("F")});
    EXPECT_EQ(storedOrder(), QStringList{QStringLiteral("F")});
    EXPECT_EQ(rowFor(folder)->childCount(), 5) << "the list was reloaded";
    (void)e;

    // Refused: a drag from elsewhere, onto a connection, of another type, or unreadable data.
    data = m_pane->writeItems({e});
    EXPECT_FALSE(m_pane->validateDrop(*data, false, nullptr));
    EXPECT_FALSE(m_pane->validateDrop(*data, true, e));
    QMimeData text;
    text.setText(QStringLiteral("E"));
    EXPECT_FALSE(m_pane->validateDrop(text, true, nullptr));
    EXPECT_FALSE(m_pane->acceptDrop(text, nullptr, 0));
    // The type is right but the two bytes are no drag the pane wrote, so the content must be
    // checked as well as the type.
    QMimeData garbage;
    garbage.setData(QString::fromLatin1(PreferencesConnectionsView::kTableDragType), "\x01\x02");
    EXPECT_FALSE(m_pane->acceptDrop(garbage, nullptr, 0));
    // Complete drag data with one byte more. The reader must insist that the data ends where the
    // items end, and not accept the part it understood.
    QMimeData trailing;
    trailing.setData(QString::fromLatin1(PreferencesConnectionsView::kTableDragType),
                     data->data(QString::fromLatin1(PreferencesConnectionsView::kTableDragType)) +
                         "x");
    EXPECT_FALSE(m_pane->acceptDrop(trailing, nullptr, 0));
    // The list itself takes no drag that did not start in it.
    const QStringList before = childNames(folder);
    QWidget* viewport = m_pane->accountList()->viewport();
    // The row's rectangle is in viewport coordinates, which is what the events sent to the
    // viewport below need. The point lies on a folder, a place where a drop from the list itself
    // would be taken.
    const QPoint onFolder = m_pane->accountList()->visualItemRect(rowFor(folder)).center();
    data = m_pane->writeItems({d});
    QDragEnterEvent enter(onFolder, Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    // The event is delivered directly, with no real drag under way, so the list is not its source.
    // sendEvent returns after the handling, and the accepted flag can be read at once.
    QCoreApplication::sendEvent(viewport, &enter);
    EXPECT_FALSE(enter.isAccepted());
    QDropEvent drop(QPointF(onFolder), Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(viewport, &drop);
    EXPECT_FALSE(drop.isAccepted());
    EXPECT_EQ(childNames(folder), before);
    // A folder into itself moves nothing.
    data = m_pane->writeItems({folder});
    // The drop counts as taken although nothing changes. Moving the folder into itself would cut
    // it and its five children off from the root.
    EXPECT_TRUE(m_pane->acceptDrop(*data, folder, -1));
    EXPECT_EQ(childNames(), QStringList{QStringLiteral("F")});
    EXPECT_EQ(childNames(folder).size(), 5);
}

TEST_F(PreferencesConnectionsViewTest, OnlyFoldersAreRenamedInPlaceAndTheRenameIsSaved) {
    const auto office = addConnection(QStringLiteral("Office"));
    const auto folder = addFolder(QStringLiteral("My Folder"));
    makePane();
    auto* list = m_pane->accountList();

    select({office});
    // Asks the list for an in-place editor on a connection's row, which must not open: a
    // connection is renamed in its own editor window.
    list->editItem(rowFor(office), ConnectionsOutlineView::kNameColumn);
    EXPECT_FALSE(list->isEditing());
    m_pane->editConnection();
    EXPECT_TRUE(m_pane->ostrelleEditor()->isVisible()) << "a connection opens the editor";
    EXPECT_EQ(m_pane->ostrelleEditor()->csNameField->text(), QStringLiteral("Office"));
    // The window is closed before the folder is tried, so that the second half starts without an
    // open editor.
    m_pane->ostrelleEditor()->cancelEditor();

    select({folder});
    m_pane->editConnection();
    ASSERT_TRUE(list->isEditing());
    // The in-place editor is a line edit that the list creates as its descendant while editing, so
    // it can be found by type.
    auto* editor = list->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->text(), QStringLiteral("My Folder"));
    editor->setText(QStringLiteral("Work"));
    // commitData is a protected slot of the item view, so it is called by name through the
    // meta-object. It stands for the user finishing the edit, and writes the editor's text to the
    // folder.
    ASSERT_TRUE(QMetaObject::invokeMethod(list, "commitData", Q_ARG(QWidget*, editor)));
    EXPECT_EQ(folder->getName(), QStringLiteral("Work"));
    // The new title is already in the stored order, with no separate save by the test.
    EXPECT_EQ(storedOrder(), (QStringList{office->getName(), QStringLiteral("Work")}));
}

TEST_F(PreferencesConnectionsViewTest, DuplicateAddsACopySelectedAtTheEnd) {
    const auto office = addConnection(QStringLiteral("Office"));
    // The folder stands after Office, so a copy at the end has index 2, which differs from a copy
    // placed right after its original at index 1.
    addFolder(QStringLiteral("F"));
    makePane();
    select({office});
    m_pane->duplicateConnection();
    EXPECT_EQ(m_manager->connectionCount(), 2);
    const auto rows = m_pane->accountList()->selectedItems();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(m_pane->accountList()->indexOfTopLevelItem(rows.first()), 2);
    // The row is turned back into its tree node, whose name is the new connection's id. That id
    // leads to the copied profile on disk.
    const auto copy = m_pane->nodeForItem(rows.first());
    ASSERT_TRUE(copy);
    EXPECT_NE(copy->getName(), office->getName());
    EXPECT_TRUE(storedProfile(copy->getName()).contains(QStringLiteral("remote 192.0.2.10")));
    EXPECT_NE(rows.first()->text(ConnectionsOutlineView::kNameColumn), QStringLiteral("Office"))
        << "the copy has a name of its own";
}

TEST_F(PreferencesConnectionsViewTest, TheFolderExportReplacesTheTargetWithFixedModes) {
    // A fixed id makes the profile folder's path known, so files can be put into it before the
    // export.
    const auto office = addConnection(QStringLiteral("Office"), nullptr, QStringLiteral("7"));
    const QString folder = m_profiles + QStringLiteral("/7");
    // The source is given modes that the export must not carry over: 0755 on the script and 0700
    // on the folder. A plain copy would keep them and fail the checks below.
    QFile script(folder + QStringLiteral("/pre.scpt"));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("say hi");
    script.close();
    ::chmod(QFile::encodeName(script.fileName()).constData(), 0755);
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    QDir().mkpath(folder + QStringLiteral("/sub"));
    QFile::link(QStringLiteral("/etc/passwd"), folder + QStringLiteral("/link"));
    makePane();

    const QString exports = m_root.file(QStringLiteral("exports"));
    QDir().mkpath(exports);
    const QString target = exports + QStringLiteral("/Office.tolv");
    // An earlier export with a file the new one does not have.
    QDir().mkpath(target);
    QFile stale(target + QStringLiteral("/stale.txt"));
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();

    // With a Desktop in the test's home folder and no earlier export, the panel must propose that
    // folder.
    QDir().mkpath(home() + QStringLiteral("/Desktop"));
    answerSavePanel(target);
    // Nothing is selected yet, so the export must stop before it asks for a target.
    m_pane->exportConnection();
    EXPECT_TRUE(m_proposed.isEmpty()) << "no panel without a selected connection";
    select({office});
    m_pane->exportConnection();
    EXPECT_EQ(m_proposed, QStringList{home() + QStringLiteral("/Desktop/Office.tolv|tolv")});
    EXPECT_TRUE(QFAlerts::shown().isEmpty()) << alertTexts().join(QLatin1Char(',')).toStdString();

    // Folders are 0755 and files 0644, whatever the source had: the profile folder was 0700 and
    // the script 0755.
    EXPECT_EQ(modeOf(target), 0755u);
    EXPECT_EQ(modeOf(target + QStringLiteral("/config.conf")), 0644u);
    EXPECT_EQ(modeOf(target + QStringLiteral("/pre.scpt")), 0644u) << "a bundle holds no programs";
    EXPECT_EQ(modeOf(target + QStringLiteral("/sub")), 0755u);
    EXPECT_EQ(readFile(target + QStringLiteral("/config.conf")),
              storedProfile(QStringLiteral("7")));
    // The old bundle is replaced and not merged with the new one, or files from an earlier export
    // would stay in it.
    EXPECT_FALSE(QFileInfo::exists(target + QStringLiteral("/stale.txt")));
    // exists() follows a link and is false for one whose target is missing, so isSymLink() is
    // asked too. Together they show that neither the link nor a copy of its target was exported.
    EXPECT_FALSE(QFileInfo(target + QStringLiteral("/link")).exists() ||
                 QFileInfo(target + QStringLiteral("/link")).isSymLink());
    // Hidden entries are listed as well, so that a temporary name starting with a dot would be
    // noticed.
    EXPECT_EQ(QDir(exports).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{QStringLiteral("Office.tolv")})
        << "nothing staged is left beside the target";

    // The bundle imports again.
    EXPECT_TRUE(m_opener.detectAndImportFile(target, false));
    // The original and the imported copy.
    EXPECT_EQ(m_manager->connectionCount(), 2);
}

TEST_F(PreferencesConnectionsViewTest, TheCompressedExportIsTheTarDebianWouldMake) {
    const auto office = addConnection(QStringLiteral("Office"), nullptr, QStringLiteral("7"));
    makePane();
    const QString exports = m_root.file(QStringLiteral("exports"));
    QDir().mkpath(exports);
    const QString target = exports + QStringLiteral("/Office.tolz");
    QFile earlier(target);
    ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
    // This text is no archive, so the reading below can succeed only if the export replaced the
    // whole file.
    earlier.write("an earlier export");
    earlier.close();

    QDir().mkpath(home() + QStringLiteral("/Desktop"));
    answerSavePanel(target);
    select({office});
    m_pane->exportZippedConnection();
    EXPECT_EQ(m_proposed, QStringList{home() + QStringLiteral("/Desktop/Office.tolz|tolz")});
    EXPECT_TRUE(QFAlerts::shown().isEmpty()) << alertTexts().join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(modeOf(target), 0644u);

    const auto entries =
        ConnectionArchive::readFile(target, ConnectionArchive::Format::CompressedTar);
    ASSERT_TRUE(entries.ok()) << entries.error().message.toStdString();
    // Exactly the folder and then the profile in it. The folder in the archive is named by the
    // connection's id, 7, while the file itself has the display name.
    ASSERT_EQ(entries.value().size(), 2);
    EXPECT_EQ(entries.value().at(0).name, QStringLiteral("7"));
    EXPECT_TRUE(entries.value().at(0).isFolder);
    EXPECT_EQ(entries.value().at(1).name, QStringLiteral("7/config.conf"));
    EXPECT_EQ(QString::fromUtf8(entries.value().at(1).data), storedProfile(QStringLiteral("7")));
    // The opener must find the profile inside the id folder, as it does when such a file is
    // imported.
    EXPECT_EQ(ConnectionFileOpener::profileInBundle(entries.value(),
                                                    ConnectionArchive::Format::CompressedTar),
              std::optional<QString>(QStringLiteral("7/config.conf")));

    // Debian's own tar reads it the same way, and succeeds.
    QProcess tar;
    tar.start(QStringLiteral("/usr/bin/tar"), {QStringLiteral("-tvzf"), target});
    // An assertion, because the exit status and the output mean nothing while the process is still
    // running. It waits at most ten seconds.
    ASSERT_TRUE(tar.waitForFinished(10000));
    EXPECT_EQ(tar.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(tar.exitCode(), 0) << tar.readAllStandardError().toStdString();
    // The output ends in a newline, which would give an empty last part and a count of three.
    const QStringList listing =
        QString::fromUtf8(tar.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(listing.size(), 2);
    // The start of a line holds the type and mode and its end the name. The owner, size and time
    // between them are not compared.
    EXPECT_TRUE(listing.at(0).startsWith(QStringLiteral("drwxr-xr-x")));
    EXPECT_TRUE(listing.at(0).endsWith(QStringLiteral(" 7/")));
    EXPECT_TRUE(listing.at(1).startsWith(QStringLiteral("-rw-r--r--")));
    EXPECT_TRUE(listing.at(1).endsWith(QStringLiteral(" 7/config.conf")));
    EXPECT_EQ(QDir(exports).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{QStringLiteral("Office.tolz")});

    EXPECT_TRUE(m_opener.detectAndImportFile(target, false));
    EXPECT_EQ(m_manager->connectionCount(), 2);
}

// The save panel once started in a Desktop folder the user did not have, and opened at "/", where
// the user cannot save: it starts where the user last exported to, else on the Desktop, else in
// the home folder.
TEST_F(PreferencesConnectionsViewTest, TheExportStartsInAFolderTheUserCanSaveIn) {
    const auto office = addConnection(QStringLiteral("Office"));
    makePane();
    select({office});
    const QString desktop = home() + QStringLiteral("/Desktop");
    const QString exports = m_root.file(QStringLiteral("exports"));
    QDir().mkpath(exports);
    // The cases run in this order on one pane, and each relies on the state the earlier ones left.
    // The first really exports, which makes its folder the last one used; the others answer with
    // no target.
    const struct {
        const char* name;
        // Changes the folders on disk just before the export, so the pane has to look at what
        // exists now and not at what it found earlier.
        std::function<void()> before;
        QString chosen; // where the user saves this time
        QString proposedFolder;
    } cases[] = {
        {"no Desktop", [] {}, exports + QStringLiteral("/Office.tolv"), home()},
        {"after an export there", [] {}, QString(), exports},
        {"the last folder gone, a Desktop made",
         [&] {
             QDir(exports).removeRecursively();
             QDir().mkpath(desktop);
         },
         QString(), desktop},
        {"the Desktop gone too", [&] { QDir(desktop).removeRecursively(); }, QString(), home()},
    };
    m_proposed.clear();
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        each.before();
        answerSavePanel(each.chosen);
        m_pane->exportConnection();
        ASSERT_FALSE(m_proposed.isEmpty());
        // Taking the entry empties the list again, so the assertion above proves in the next case
        // that the panel was asked anew.
        EXPECT_EQ(m_proposed.takeLast(), each.proposedFolder + QStringLiteral("/Office.tolv|tolv"));
    }
}

// A name becomes one file name the file system takes: a slash makes no folder of it, and a
// long one is cut to the 255 bytes a name may have, its type kept.
TEST_F(PreferencesConnectionsViewTest, TheProposedExportNameIsOneFileNameTheFileSystemTakes) {
    // The type takes 5 bytes, which leaves 250 for the name: 500 letters are cut to 250. The limit
    // is in bytes and not in characters, so 200 characters of two bytes each, 400 in all, must be
    // cut as well.
    const struct {
        QString name;
        QString expected; // empty: only its length is checked
    } cases[] = {
        {QStringLiteral("Office/Branch"), QStringLiteral("Office-Branch.tolv")},
        {QStringLiteral("../Office"), QStringLiteral("..-Office.tolv")},
        {QString(500, QLatin1Char('a')), QString(250, QLatin1Char('a')) + QStringLiteral(".tolv")},
        {QString(200, QChar(0x00e9)), QString()},                         // two bytes each in UTF-8
        {QString::fromUtf8("\xf0\x9f\x94\x92").repeated(100), QString()}, // four bytes each
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name.left(20).toStdString());
        const auto connection = addConnection(each.name);
        makePane();
        select({connection});
        answerSavePanel(QString());
        m_proposed.clear();
        m_pane->exportConnection();
        ASSERT_EQ(m_proposed.size(), 1);
        // The recorded entry is "path|type"; the part before the bar is the path.
        const QString path = m_proposed.first().section(QLatin1Char('|'), 0, 0);
        const QString fileName = QFileInfo(path).fileName();
        // This test makes no Desktop and exports nothing, so the home folder is proposed. A slash
        // in the name would show here as a deeper folder.
        EXPECT_EQ(QFileInfo(path).absolutePath().toStdString(), home().toStdString());
        EXPECT_LE(fileName.toUtf8().size(), 255);
        EXPECT_TRUE(fileName.endsWith(QStringLiteral(".tolv")));
        // A cut inside a character would not survive the way to UTF-8 and back. With four bytes
        // each, at most 62 whole characters fit in 250 bytes, so the cut may not fall at exactly
        // 250.
        EXPECT_EQ(QString::fromUtf8(fileName.toUtf8()), fileName) << "a character cut in two";
        if (!each.expected.isEmpty()) {
            EXPECT_EQ(fileName.toStdString(), each.expected.toStdString());
        }
    }
}

// The proposed name of a long connection name is one the export can write, and so is any name the
// user may type: the bundle is made under a temporary name beside it first.
TEST_F(PreferencesConnectionsViewTest, ALongNameExportsAsProposedOrAsTyped) {
    const QString exports = m_root.file(QStringLiteral("exports"));
    const struct {
        const char* what;
        QString name;
        // 250 letters and the 5 bytes of the type make 255, the longest name there is. A temporary
        // name made by adding to it would be too long for the file system.
        QString typed; // the name the user types instead of the proposed one; empty: none
    } cases[] = {
        {"300 characters", QString(300, QLatin1Char('a')), {}},
        {"300 two-byte characters", QString(300, QChar(0x00e9)), {}},
        {"the longest name typed", QStringLiteral("Office"), QString(250, QLatin1Char('b'))},
    };
    for (const auto& each : cases) {
        for (const QString& type : {QStringLiteral("tolv"), QStringLiteral("tolz")}) {
            SCOPED_TRACE(std::string(each.what) + " " + type.toStdString());
            // The folder starts empty in each pass, so the listing below shows what this export
            // alone left.
            QDir(exports).removeRecursively();
            QDir().mkpath(exports);
            const auto connection = addConnection(each.name);
            makePane();
            select({connection});
            // Recorded alerts outlive a pass, so they are cleared to make the check below speak of
            // this export.
            QFAlerts::clearRecorded();
            QString target;
            // The function captures locals of this pass by reference and stores the answer in
            // target, so the export must run within the same pass. The checks then read the path
            // that was really used.
            m_pane->setSavePanel([&](const QString& proposed, const QString& fileType) {
                const QString name = each.typed.isEmpty()
                                         ? QFileInfo(proposed).fileName()
                                         : each.typed + QLatin1Char('.') + fileType;
                target = exports + QLatin1Char('/') + name;
                return target;
            });
            if (type == QStringLiteral("tolv")) {
                m_pane->exportConnection();
            } else {
                m_pane->exportZippedConnection();
            }
            EXPECT_TRUE(QFAlerts::shown().isEmpty())
                << alertTexts().join(QLatin1Char(',')).toStdString();
            // One entry with exactly the chosen name: the temporary bundle has been renamed, and
            // the name was not shortened on the way.
            EXPECT_EQ(QDir(exports)
                          .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                          .join(QLatin1Char('|'))
                          .toStdString(),
                      QFileInfo(target).fileName().toStdString());
            EXPECT_TRUE(m_opener.detectAndImportFile(target, false)) << "the bundle is whole";
        }
    }
}

TEST_F(PreferencesConnectionsViewTest, AFailedExportIsAlertedAndLeavesNothingBehind) {
    const auto office = addConnection(QStringLiteral("Office"));
    makePane();
    const QString blocker = m_root.file(QStringLiteral("blocker"));
    // A path below a regular file cannot be created by any user, root included, so the export
    // fails without relying on permissions.
    QFile file(blocker); // a file where the target's folder should be
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    select({office});
    for (const char* type : {"tolv", "tolz"}) {
        QFAlerts::clearRecorded();
        answerSavePanel(blocker + QStringLiteral("/Office.") + QString::fromLatin1(type));
        if (QByteArray(type) == "tolv") {
            m_pane->exportConnection();
        } else {
            m_pane->exportZippedConnection();
        }
        // One alert for one failure, for the folder and the compressed form alike.
        ASSERT_EQ(QFAlerts::shown().size(), 1) << type;
        EXPECT_EQ(QFAlerts::shown().first().title,
                  QFLocalizedStrings::text(QStringLiteral("EXPORTFAIL")));
        EXPECT_TRUE(QFAlerts::shown().first().text.contains(blocker)) << type;
    }
    // The export must not clear the file out of its way to make the folder it needs.
    EXPECT_TRUE(QFileInfo(blocker).isFile());
}

TEST_F(PreferencesConnectionsViewTest, AFolderImportEndsInOneSummary) {
    makePane();
    const QByteArray good = "#tolvane protocol ostrellessl\nremote vpn.example.test\n";
    // In the first case the .conf and the .ovpn in the sub-folder are imported and the .txt is
    // passed over, which gives 2. In the second the byte E9 before a newline is not valid UTF-8,
    // so that file fails and the other is still imported. A folder with nothing but a .txt gives
    // 0.
    struct Case {
        const char* what;
        QList<std::pair<QString, QByteArray>> files;
        QString title;
        int imported;
    } const cases[] = {
        {"all imported",
         {{QStringLiteral("all/a.conf"), good},
          {QStringLiteral("all/b.txt"), good},
          {QStringLiteral("all/sub/c.ovpn"), good}},
         QStringLiteral("Connection/s Imported"),
         2},
        {"one failed",
         {{QStringLiteral("some/a.conf"), good},
          {QStringLiteral("some/sub/c.ovpn"), "#tolvane name Caf\xe9\n"}},
         QStringLiteral("A Connection/s Could Not Be Imported"),
         1},
        {"nothing to import",
         {{QStringLiteral("none/b.txt"), good}},
         QFLocalizedStrings::text(QStringLiteral("CONNIMPORTBUNDLEFAIL")),
         0},
    };
    for (const Case& c : cases) {
        QFAlerts::clearRecorded();
        QString folder;
        for (const auto& [name, text] : c.files) {
            folder = writeFile(name, text);
        }
        // writeFile returned the path of a single file, but the panel must answer with the folder
        // of the whole case: "all/a.conf" gives "files/all".
        folder = m_root.file(QStringLiteral("files/") +
                             c.files.first().first.section(QLatin1Char('/'), 0, 0));
        // Imports from the earlier cases stay in the manager, so each case is measured by the
        // difference.
        const qsizetype before = m_manager->connectionCount();
        m_pane->setOpenPanel([folder](const QString&, bool chooseFolder) {
            EXPECT_TRUE(chooseFolder);
            return folder;
        });
        m_pane->importConnectionFolder();
        // The whole list of titles is compared, so a separate alert for each file would fail the
        // check.
        EXPECT_EQ(alertTitles(), QStringList{c.title}) << c.what;
        EXPECT_EQ(m_manager->connectionCount() - before, c.imported) << c.what;
        // The imports go to the root level, so there are as many top-level rows as connections,
        // those of the earlier cases included.
        EXPECT_EQ(m_pane->accountList()->topLevelItemCount(), m_manager->connectionCount())
            << "the list shows the imports";
    }

    // A single file goes through the opener with its own alerts.
    QFAlerts::clearRecorded();
    const QString single = writeFile(QStringLiteral("single/Lab.conf"), good);
    // The panel is told through its second argument whether a folder or a file is wanted; a single
    // import must ask for a file.
    m_pane->setOpenPanel([single](const QString&, bool chooseFolder) {
        EXPECT_FALSE(chooseFolder);
        return single;
    });
    const qsizetype before = m_manager->connectionCount();
    m_pane->importConnection();
    EXPECT_EQ(m_manager->connectionCount(), before + 1);
    EXPECT_EQ(alertTitles(),
              QStringList{QFLocalizedStrings::text(QStringLiteral("Connection Imported"))});
}

} // namespace
