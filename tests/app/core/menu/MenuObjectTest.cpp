// The connection tree: positions of nodes and of their menu items, moves, deletion of what a
// node stands for, the stored form and the searches, against recording menus.
#include "app/core/menu/MenuObject.h"
#include "framework/config/preferences/QFPreferences.h"
#include "framework/core/QFLog.h"
#include "tests/app/ApplicationTestFolders.h"
#include "tests/app/core/menu/StoredTreeEntry.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <map>

namespace {

class RecordingItem : public MenuObjectItem {
public:
    explicit RecordingItem(QString title) : m_title(std::move(title)) {}
    void setTitle(const QString& title) override { m_title = title; }
    QString title() const { return m_title; }

private:
    QString m_title;
};

class RecordingMenu : public MenuObjectMenu {
public:
    explicit RecordingMenu(QString title = {}) : m_title(std::move(title)) {}
    void insertItem(const std::shared_ptr<MenuObjectItem>& item, qsizetype index) override {
        // An index past the end appends: with two items, 10 becomes 2. A negative one is not
        // adjusted, so the tree has to turn -1 into a real position before it calls.
        m_items.insert(std::min(index, m_items.size()), item);
    }
    void removeItem(const std::shared_ptr<MenuObjectItem>& item) override {
        // Items are compared by pointer, so two with the same title stay distinct. Removing one
        // that is not in the menu changes nothing.
        m_items.removeAll(item);
    }
    QStringList titles() const {
        QStringList titles;
        for (const auto& item : m_items) {
            // The cast is unchecked and holds because SetUp() and RecordingMenus put only
            // RecordingItem objects into these menus. An item of another type would need a
            // different way to its title.
            titles.append(std::static_pointer_cast<RecordingItem>(item)->title());
        }
        return titles;
    }
    qsizetype indexOf(const std::shared_ptr<MenuObjectItem>& item) const {
        return m_items.indexOf(item);
    }
    // Set at construction and not changed afterwards, which lets the renaming test see that a
    // submenu keeps its first title.
    QString m_title;
    QList<std::shared_ptr<MenuObjectItem>> m_items;
};

// The factory handed to the tree. `made` gets one title per item in order of creation, so its
// order shows when a node's items come into being, and its size shows whether a move made new
// ones.
class RecordingMenus : public MenuObjectMenus {
public:
    FolderItem makeFolderItem(MenuObjectMenuKind, const QString& title,
                              const std::weak_ptr<MenuObject>&) override {
        made.append(title);
        // A folder gets an entry and the submenu that opens from it, both starting with the same
        // title.
        return {std::make_shared<RecordingItem>(title), std::make_shared<RecordingMenu>(title)};
    }
    std::shared_ptr<MenuObjectItem>
    makeConnectionItem(MenuObjectMenuKind, const QString& title,
                       const std::weak_ptr<MenuObject>& node) override {
        made.append(title);
        // The node must already be held by a shared pointer when its item is made; an item created
        // from inside the node's constructor would get an expired pointer.
        EXPECT_FALSE(node.expired());
        return std::make_shared<RecordingItem>(title);
    }
    QStringList made;
};

class RecordingTreeDelegate : public MenuObjectDelegate {
public:
    // An id without a name gives none, and the tree then shows "Unnamed Connection".
    std::optional<QString> connectionDisplayName(const QString& id) const override {
        const auto found = names.find(id);
        return found == names.end() ? std::nullopt : std::optional<QString>(found->second);
    }
    void disconnectIfActiveById(const QString& id) override {
        // The three calls share one list, so a test can check their order relative to each other
        // and not just how often each was made.
        calls.append(QStringLiteral("disconnect ") + id);
    }
    void deleteConnectionCredentials(const QString& type, const QString& id) override {
        calls.append(QStringLiteral("credentials %1 %2").arg(type, id));
    }
    void removeConnectionById(const QString& id) override {
        calls.append(QStringLiteral("forget ") + id);
    }
    std::map<QString, QString> names;
    QStringList calls;
};

class MenuObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The root's details menu is a drop-down whose entry 0 is its title. A node at position n
        // of the root is therefore at n in the status menu but at n + 1 in this one.
        m_details->m_items.append(std::make_shared<RecordingItem>(QStringLiteral("title")));
        m_delegate->names = {{QStringLiteral("1"), QStringLiteral("One")},
                             {QStringLiteral("2"), QStringLiteral("Two")},
                             {QStringLiteral("3"), QStringLiteral("Three")}};
        m_tree = MenuObject::rootWithMenus(
            std::make_shared<RecordingItem>(QStringLiteral("Ravelock Pathmoor")), m_status,
            m_details, m_menus, m_delegate);
        // The sink captures the fixture, so TearDown() has to take it out again before the fixture
        // is destroyed; a later log line would otherwise write into a dead list.
        QFLog::setSink(
            [this](QFLog::Level, const QString&, const QString& text) { m_log.append(text); });
    }
    void TearDown() override { QFLog::setSink({}); }
    // The type is given explicitly because a node made without one is "openvpn". It also appears
    // in the credentials calls that the deletion tests compare.
    static std::shared_ptr<MenuObject> connection(const QString& id) {
        return MenuObject::objectWithName(id, QStringLiteral("ostrellessl"));
    }
    static std::shared_ptr<MenuObject> folder(const QString& title) {
        return MenuObject::objectWithName(title, MenuObject::kFolderType);
    }
    static RecordingMenu& menu(const std::shared_ptr<MenuObjectMenu>& menu) {
        // The unchecked cast holds because each menu in these tests is a RecordingMenu, made by
        // the fixture or by RecordingMenus.
        return static_cast<RecordingMenu&>(*menu);
    }
    // The place where deleting a connection of this type looks for its data, with the connection's
    // name as the last path component.
    QString dataFolder(const QString& id) const {
        return m_root.file(QStringLiteral("data/TolvaneVPP/OstrelleSSL/") + id);
    }

    TemporaryRoot m_root;
    // Declared after m_root, which it is built from. Members are initialised in order of
    // declaration and destroyed in reverse, so the root outlives it.
    ApplicationTestFolders m_folders{m_root};
    std::shared_ptr<RecordingMenu> m_status =
        std::make_shared<RecordingMenu>(QStringLiteral("Connect"));
    std::shared_ptr<RecordingMenu> m_details = std::make_shared<RecordingMenu>();
    std::shared_ptr<RecordingMenus> m_menus = std::make_shared<RecordingMenus>();
    std::shared_ptr<RecordingTreeDelegate> m_delegate = std::make_shared<RecordingTreeDelegate>();
    std::shared_ptr<MenuObject> m_tree;
    QStringList m_log;
};

TEST_F(MenuObjectTest, NewNodesAreDetachedWithIncreasingIds) {
    const auto first = MenuObject::objectWithName(QStringLiteral("a"));
    const auto second = MenuObject::objectWithName(QStringLiteral("b"), QStringLiteral("folder"));
    EXPECT_EQ(first->getType(), QStringLiteral("openvpn"));
    // Ids come from one running counter, so the two nodes must be made directly one after the
    // other for the difference to be 1.
    EXPECT_EQ(second->getObjectId(), first->getObjectId() + 1);
    EXPECT_FALSE(first->getParentObject());
    // A node gets its menu items when it is inserted, not when it is created.
    EXPECT_FALSE(first->getCocoaMenuItem());
    EXPECT_EQ(m_tree->getName(), QStringLiteral("Tolvane"));
    EXPECT_TRUE(m_tree->isFolder());
}

TEST_F(MenuObjectTest, ItemsGoWhereTheNodeGoesAndTheRootDropDownKeepsItsTitleFirst) {
    m_tree->insertObject(connection(QStringLiteral("1")));
    // Position 0 puts Two in front of One. In the details menu both follow the title entry, so Two
    // lands at index 1 there.
    m_tree->insertObject(connection(QStringLiteral("2")), 0);
    EXPECT_EQ(m_status->titles(),
              (QStringList{QStringLiteral("Connect Two"), QStringLiteral("Connect One")}));
    EXPECT_EQ(m_details->titles(),
              (QStringList{QStringLiteral("title"), QStringLiteral("Two"), QStringLiteral("One")}));

    // A folder of three: position 10 and -1 both append, in the folder's own submenus.
    const auto work = folder(QStringLiteral("Work"));
    m_tree->insertObject(work);
    for (const char* id : {"3", "4", "5"}) {
        work->insertObject(connection(QString::fromLatin1(id)));
    }
    const auto tenth = connection(QStringLiteral("6"));
    work->insertObject(tenth, 10);
    // The folder holds 3, 4 and 5, so position 10 becomes 3.
    EXPECT_EQ(work->getSubObjects().indexOf(tenth), 3);
    EXPECT_EQ(menu(work->getCocoaSubMenu()).indexOf(tenth->getCocoaMenuItem()), 3);
    // A submenu has no title entry, so the details index is 3 as well, without the shift by one
    // that the root's drop-down has.
    EXPECT_EQ(menu(work->getDetailsSubMenu()).indexOf(tenth->getDetailsMenuItem()), 3);
    // The delegate has names for ids 1 to 3 only, so id 6 shows the fallback title.
    EXPECT_EQ(menu(work->getCocoaSubMenu()).titles().constLast(),
              QStringLiteral("Connect Unnamed Connection"));

    // Moving keeps the items: the node of id 6 to the top of the root lands at the same indices
    // as a new node would, and nothing new is made.
    const qsizetype made = m_menus->made.size();
    tenth->remove();
    EXPECT_FALSE(tenth->getParentObject());
    EXPECT_EQ(menu(work->getCocoaSubMenu()).m_items.size(), 3);
    m_tree->insertObject(tenth, 0);
    EXPECT_EQ(m_menus->made.size(), made);
    EXPECT_EQ(m_status->indexOf(tenth->getCocoaMenuItem()), 0);
    // Index 1 and not 0: the title stays first even when a node goes to the top.
    EXPECT_EQ(m_details->indexOf(tenth->getDetailsMenuItem()), 1);
    EXPECT_EQ(tenth->getParentObject(), m_tree);
}

TEST_F(MenuObjectTest, ANodeNeverGoesBelowItselfAndAnInsertedNodeLeavesItsFormerParent) {
    const auto outer = folder(QStringLiteral("Outer"));
    const auto inner = folder(QStringLiteral("Inner"));
    m_tree->insertObject(outer);
    outer->insertObject(inner);
    // Accepting this would make a cycle of the two folders, cut off from the root, and a walk down
    // the tree would not end. The request is ignored and both stay where they are; the same goes
    // for a folder inserted into itself.
    inner->insertObject(outer);
    outer->insertObject(outer);
    EXPECT_EQ(outer->getParentObject(), m_tree);
    EXPECT_TRUE(inner->getSubObjects().isEmpty());

    // Inserted elsewhere without being removed first: it is in one place only.
    m_tree->insertObject(inner);
    EXPECT_TRUE(outer->getSubObjects().isEmpty());
    EXPECT_EQ(m_tree->getSubObjects().size(), 2);
    // The menus have to follow: one entry each for Outer and Inner, with none left over from the
    // former place.
    EXPECT_EQ(m_status->m_items.size(), 2);
}

TEST_F(MenuObjectTest, StoredFormRoundTripsAndMalformedItemsAreSkipped) {
    const QVariantList stored = {
        storedTreeEntry(QStringLiteral("folder"), QStringLiteral("Work"),
                        {storedTreeEntry(QStringLiteral("ostrellessl"), QStringLiteral("1")),
                         storedTreeEntry(QStringLiteral("folder"), QStringLiteral("Deep"),
                                         {storedTreeEntry(QStringLiteral("ostrellessl"),
                                                          QStringLiteral("3"))})}),
        QVariant(QStringLiteral("not a dictionary")),
        QVariantMap{{QStringLiteral("type"), QStringLiteral("ostrellessl")}}, // no name
        QVariantMap{{QStringLiteral("type"), QStringLiteral("folder")},
                    {QStringLiteral("name"), QStringLiteral("Empty")}},
        QVariantMap{{QStringLiteral("name"), QStringLiteral("2")},
                    {QStringLiteral("extra"), 1}}, // no type
    };
    m_tree->createObjectsFromPref(stored);
    // A folder's own items exist before its children's.
    EXPECT_EQ(m_menus->made.mid(0, 4),
              (QStringList{QStringLiteral("Work"), QStringLiteral("Work"),
                           QStringLiteral("Connect One"), QStringLiteral("One")}));
    // Five items go in and three come out: the string and the entry without a name are dropped.
    // The entry without a type becomes "openvpn", and its unknown key "extra" is not kept.
    const QVariantList expected = {
        storedTreeEntry(QStringLiteral("folder"), QStringLiteral("Work"),
                        {storedTreeEntry(QStringLiteral("ostrellessl"), QStringLiteral("1")),
                         storedTreeEntry(QStringLiteral("folder"), QStringLiteral("Deep"),
                                         {storedTreeEntry(QStringLiteral("ostrellessl"),
                                                          QStringLiteral("3"))})}),
        storedTreeEntry(QStringLiteral("folder"), QStringLiteral("Empty")),
        storedTreeEntry(QStringLiteral("openvpn"), QStringLiteral("2")),
    };
    EXPECT_EQ(m_tree->generatePreference(), expected);
    m_tree->savePreferences();
    // The shared object is reset between saving and reading, so the order has to survive the
    // object it was saved through.
    QFPreferences::resetSharedPreferences();
    EXPECT_EQ(QFPreferences::userPreferences()
                  ->mutableArrayForKey(QStringLiteral("ConnectionOrder"))
                  .value_or(QVariantList()),
              expected);
}

TEST_F(MenuObjectTest, SearchesWalkDepthFirstInTreeOrder) {
    const auto work = folder(QStringLiteral("Work"));
    const auto deep = folder(QStringLiteral("Deep"));
    const auto target = connection(QStringLiteral("3"));
    const auto sameName = connection(QStringLiteral("3"));
    m_tree->insertObject(work);
    work->insertObject(deep);
    deep->insertObject(target);
    m_tree->insertObject(sameName);
    // The tree is root > Work > Deep > target, followed by sameName directly below the root. Ids
    // are unique, so this search finds the target at any depth.
    EXPECT_EQ(m_tree->searchForSubObjectById(target->getObjectId()), target);
    EXPECT_EQ(m_tree->searchForSubObjectById(QString::number(target->getObjectId())), target);
    // Text that is not a number finds nothing, and it must not be taken for an id of 0.
    EXPECT_FALSE(m_tree->searchForSubObjectById(QStringLiteral("x")));
    EXPECT_FALSE(m_tree->searchForSubObjectById(sameName->getObjectId() + 100));
    // Both nodes are named "3". Depth first, all of Work is searched before its sibling, so the
    // deeper target wins; a search level by level would return sameName.
    EXPECT_EQ(m_tree->searchForSubObjectByName(QStringLiteral("3")), target);
    // A node does not count as being below itself, while descendants at any depth do.
    EXPECT_FALSE(work->isSubObject(*work));
    EXPECT_TRUE(work->isSubObject(*target));
    EXPECT_FALSE(work->isSubObject(*sameName));
}

TEST_F(MenuObjectTest, RenamingRetitlesTheItemsButNotTheirSubmenus) {
    const auto work = folder(QStringLiteral("Work"));
    m_tree->insertObject(work);
    work->setName(QStringLiteral("Home"));
    EXPECT_EQ(work->getName(), QStringLiteral("Home"));
    EXPECT_EQ(m_status->titles(), QStringList{QStringLiteral("Home")});
    // The last entry is the folder, since the first is the drop-down's title.
    EXPECT_EQ(m_details->titles().constLast(), QStringLiteral("Home"));
    EXPECT_EQ(menu(work->getCocoaSubMenu()).m_title, QStringLiteral("Work"));
}

TEST_F(MenuObjectTest, DeletingAFolderDeletesEverythingBelowIt) {
    for (const char* id : {"1", "2", "3"}) {
        QDir().mkpath(dataFolder(QString::fromLatin1(id)));
        QFile(dataFolder(QString::fromLatin1(id)) + QStringLiteral("/config.conf"))
            .open(QIODevice::WriteOnly);
    }
    // The data folder of id 2 is a link: the link goes, what it points to stays.
    const QString outside = m_root.file(QStringLiteral("outside"));
    QDir().mkpath(outside);
    QFile(outside + QStringLiteral("/keep")).open(QIODevice::WriteOnly);
    // The real folder goes first, because a link cannot be created under a name that is taken.
    QDir(dataFolder(QStringLiteral("2"))).removeRecursively();
    ASSERT_TRUE(QFile::link(outside, dataFolder(QStringLiteral("2"))));

    const auto work = folder(QStringLiteral("Work"));
    const auto sub = folder(QStringLiteral("Sub"));
    m_tree->insertObject(connection(QStringLiteral("9"))); // its data folder is already gone
    m_tree->insertObject(work);
    work->insertObject(connection(QStringLiteral("1")));
    work->insertObject(connection(QStringLiteral("2")));
    work->insertObject(sub);
    sub->insertObject(connection(QStringLiteral("3")));

    // Children are deleted from last to first and each folder's contents before the folder: Sub
    // with 3 in it, then 2, then 1. Each connection is disconnected, loses its credentials and is
    // then forgotten. Folders cause no delegate calls.
    work->deleteSelf();
    EXPECT_EQ(
        m_delegate->calls,
        (QStringList{QStringLiteral("disconnect 3"), QStringLiteral("credentials ostrellessl 3"),
                     QStringLiteral("forget 3"), QStringLiteral("disconnect 2"),
                     QStringLiteral("credentials ostrellessl 2"), QStringLiteral("forget 2"),
                     QStringLiteral("disconnect 1"), QStringLiteral("credentials ostrellessl 1"),
                     QStringLiteral("forget 1")}));
    for (const char* id : {"1", "2", "3"}) {
        // exists() follows links, so for id 2 it would also be false if only the target had gone.
        // The check on "keep" below rules that out.
        EXPECT_FALSE(QFileInfo::exists(dataFolder(QString::fromLatin1(id)))) << id;
    }
    EXPECT_TRUE(QFileInfo::exists(outside + QStringLiteral("/keep")));
    EXPECT_EQ(m_tree->getSubObjects().size(), 1);
    EXPECT_EQ(m_status->m_items.size(), 1);
    // What remains is the title and connection 9; the status menu has no title entry and so holds
    // one item.
    EXPECT_EQ(m_details->m_items.size(), 2);
    EXPECT_TRUE(menu(work->getCocoaSubMenu()).m_items.isEmpty());
    EXPECT_FALSE(work->getParentObject());

    // Emptied so that the count below covers connection 9 alone.
    m_delegate->calls.clear();
    m_tree->getSubObjects().constFirst()->deleteSelf();
    // The missing data folder does not stop the deletion: the three delegate calls are still made,
    // the gap is only logged as a warning, and the node leaves the tree.
    EXPECT_EQ(m_delegate->calls.size(), 3);
    EXPECT_TRUE(m_log.constLast().startsWith(QStringLiteral("Warning: The connection data at \"")));
    EXPECT_TRUE(m_tree->getSubObjects().isEmpty());
}

TEST_F(MenuObjectTest, ADeletedNameThatWouldLeaveTheDataFolderRemovesNothingThere) {
    QDir().mkpath(m_root.file(QStringLiteral("data/TolvaneVPP/keep")));
    // Joined to the data path, this name gives data/TolvaneVPP/OstrelleSSL/.., which is
    // data/TolvaneVPP itself. Removing that would take "keep" and the data of the other
    // connections along.
    m_tree->insertObject(connection(QStringLiteral("..")));
    m_tree->getSubObjects().constFirst()->deleteSelf();
    EXPECT_TRUE(QFileInfo::exists(m_root.file(QStringLiteral("data/TolvaneVPP/keep"))));
    // Only the removal on disk is held back; disconnecting, credentials and forgetting go ahead as
    // usual.
    EXPECT_EQ(m_delegate->calls.size(), 3);
}

} // namespace
